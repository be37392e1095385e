// Drives `Brisquel mcp` with the reference MCP client and prints what it saw as one JSON object.
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

async function main() {
  const [exe, photos, outDir] = process.argv.slice(2);
  const transport = new StdioClientTransport({ command: exe, args: ["mcp"], env: { ...process.env }, stderr: "pipe" });
  const client = new Client({ name: "brisquel-interop", version: "1.0.0" });
  await client.connect(transport);
  const seen = { server: client.getServerVersion(), instructions: client.getInstructions() };
  seen.tools = (await client.listTools()).tools;
  seen.presets = await client.callTool({ name: "list_presets", arguments: {} });
  seen.status = await client.callTool({ name: "status", arguments: {} });
  seen.progress = [];
  seen.photos = await client.callTool(
    { name: "process_photos", arguments: { paths: [photos], output_dir: outDir, preset: "etsy", background: "original" } },
    undefined,
    { onprogress: (p) => seen.progress.push(p), timeout: 300000 });
  seen.badArgs = await client.callTool({ name: "process_photos", arguments: { paths: 3 } });
  try {
    await client.callTool({ name: "no_such_tool", arguments: {} });
    seen.unknownTool = "no error";
  } catch (e) {
    seen.unknownTool = String(e.message);
  }
  await client.close();
  process.stdout.write(JSON.stringify(seen));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
  process.exit(1);
});
