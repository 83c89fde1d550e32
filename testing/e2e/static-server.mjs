// A plain file server for the end-to-end suites: node static-server.mjs PORT DIR.
// Serves GET and HEAD for files under DIR on 127.0.0.1 only; a folder answers
// 200 with its entry names, one per line.
import { createServer } from "node:http";
import { readdir, readFile, stat } from "node:fs/promises";
import { resolve, sep } from "node:path";

const [port, dir] = process.argv.slice(2);
const root = resolve(dir);

createServer(async (req, res) => {
  if (req.method !== "GET" && req.method !== "HEAD") {
    res.writeHead(405).end();
    return;
  }
  const path = resolve(root, "." + decodeURIComponent(new URL(req.url, "http://x").pathname));
  if (path !== root && !path.startsWith(root + sep)) {
    res.writeHead(403).end();
    return;
  }
  try {
    const info = await stat(path);
    const body = info.isDirectory()
      ? Buffer.from((await readdir(path)).join("\n"))
      : await readFile(path);
    res.writeHead(200, { "Content-Length": body.length });
    res.end(req.method === "HEAD" ? undefined : body);
  } catch {
    res.writeHead(404).end();
  }
  console.log(`${req.method} ${req.url} ${res.statusCode}`);
}).listen(Number(port), "127.0.0.1");
