import { readdirSync } from "node:fs";
import { launchBrowser, runAll, serveDist } from "./harness.mjs";

const dir = new URL(".", import.meta.url);
for (const f of readdirSync(dir).filter((n) => n.endsWith(".test.mjs")).sort()) {
  await import(new URL(f, dir).href);
}
const { server, url } = await serveDist();
const browser = await launchBrowser();
let ok = false;
try {
  ok = await runAll({ browser, baseUrl: url });
} finally {
  await browser.close();
  server.close();
}
process.exit(ok ? 0 : 1);
