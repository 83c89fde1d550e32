// The types of scripts/protocol.mjs for the page's tests.

// Every generated module's file name under src/generated and its text.
export function generatedModules(): Record<string, string>;
