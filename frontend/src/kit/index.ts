// The page's component kit.
export { cn } from "./cn";
export * from "./theme";
export * from "./icons";
export * from "./providers";
export * from "./fluid-hover";
export * from "./button";
export * from "./badge";
export * from "./banner";
export * from "./card";
export * from "./dropdown";
export * from "./tooltip";
export * from "./field";
export * from "./table";
export * from "./dialog";
export * from "./scroll-area";
export * from "./input-copy";
export * from "./focus";
export * from "./desktop-keys";
