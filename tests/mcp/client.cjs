// Drives `Brisquel mcp` with the reference MCP client and prints what it saw as one JSON object.
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

async function main() {
  const [exe, photos, outDir] = process.argv.slice(2);
  const transport = new StdioClientTransport({ command: exe, args: ["mcp"], env: { ...process.env }, stderr: "pipe" });
  const client = new Client({ name: "brisquel-interop", version: "1.0.0" });
  // A loaded machine is slow, not broken: every request may take as long as the photo call.
  const slow = { timeout: 300000 };
  await client.connect(transport, slow);
  // The client hands a notification to its handler a microtask later but takes a response at once: a progress
  // notification read in the same chunk as its call's answer never reaches `onprogress`. What came on the wire is
  // recorded too, with the chunk (turn) it was read in.
  let turn = 0;
  let turnOpen = false;
  let current = null;
  const take = transport.onmessage;
  transport.onmessage = (message, extra) => {
    if (!turnOpen) {
      turn += 1;
      turnOpen = true;
      queueMicrotask(() => (turnOpen = false));
    }
    if (current && message.method === "notifications/progress") {
      current.wire.push({ turn, afterAnswer: current.answerTurn !== undefined, ...message.params });
    } else if (current && message.id !== undefined && message.method === undefined) {
      current.answerTurn = turn;
    }
    take(message, extra);
  };
  const seen = { server: client.getServerVersion(), instructions: client.getInstructions() };
  seen.tools = (await client.listTools(undefined, slow)).tools;
  seen.presets = await client.callTool({ name: "list_presets", arguments: {} }, undefined, slow);
  seen.status = await client.callTool({ name: "status", arguments: {} }, undefined, slow);
  // A call that reaches the batch's time budget leaves `remaining`; the client continues with it as an agent
  // would. Every call processes at least one photo, so two photos take at most two calls.
  seen.calls = [];
  let paths = [photos];
  for (let i = 0; i < 2 && paths.length > 0; ++i) {
    const call = { progress: [], wire: [] };
    current = call;
    call.result = await client.callTool(
      { name: "process_photos",
        arguments: { paths, output_dir: outDir, preset: "etsy", background: "original", skip_existing: i > 0 } },
      undefined,
      { ...slow, onprogress: (p) => call.progress.push(p) });
    current = null;
    seen.calls.push(call);
    const text = call.result.content && call.result.content[0] && call.result.content[0].text;
    let report = null;
    try {
      report = JSON.parse(text);
    } catch (e) {
      break;
    }
    if (!report || report.stop_reason !== "time_budget" || !Array.isArray(report.remaining)) break;
    paths = report.remaining;
  }
  seen.badArgs = await client.callTool({ name: "process_photos", arguments: { paths: 3 } }, undefined, slow);
  try {
    await client.callTool({ name: "no_such_tool", arguments: {} }, undefined, slow);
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
