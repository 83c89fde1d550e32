// Writes src/generated/actions.ts from the protocol's action list
// (protocol/actions.json), so the page names exactly the actions the shell
// allows. Run by npm before every build and test.
import { mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const { actions } = JSON.parse(readFileSync(join(here, "../../protocol/actions.json"), "utf8"));
const names = actions.filter((a) => a.window !== false).map((a) => a.name);
const text = `// Generated from protocol/actions.json by scripts/actions.mjs; edit that file.

// The window actions, in the shell's order.
export const ACTIONS = [
${names.map((n) => `  ${JSON.stringify(n)},`).join("\n")}
] as const;
`;
const out = join(here, "../src/generated/actions.ts");
mkdirSync(dirname(out), { recursive: true });
// Unchanged text leaves the file alone, so watchers do not rebuild for nothing.
if (!existsSync(out) || readFileSync(out, "utf8") !== text) writeFileSync(out, text);
