// Drives the editor's MCP server with the official MCP client over streamable
// HTTP: connect, list the tools, open a stage project, read its state, read a
// file and write one, then call every listed tool once. Prints one JSON
// object with what it saw.
//   node client.mjs <server url> <project folder>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, projectDir] = process.argv.slice(2);
const client = new Client({ name: "tavik-test-client", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(new URL(url));
await client.connect(transport);

const call = async (name, args) => {
  const r = await client.callTool({ name, arguments: args });
  return { isError: r.isError === true, payload: JSON.parse(r.content[0].text) };
};

const out = {
  server: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  tools: (await client.listTools()).tools.map((t) => t.name),
};
out.open = await call("stage_open_project", { path: projectDir });
out.status = await call("stage_status", {});
out.read = await call("stage_read_file", { path: "src/main.ts" });
out.write = await call("stage_write_file", { path: "src/from-sdk.ts", text: "export const 值 = 1;\n" });
out.badRead = await call("stage_read_file", { path: "../secret.ts" });
const args = {
  stage_open_project: { path: projectDir },
  stage_read_file: { path: "src/main.ts" },
  stage_write_file: { path: "src/every.ts", text: "export {};\n" },
  stage_publish: { version: "1.0.1" },
  stage_preview_control: { action: "close" },
  stage_inject: { device: "io-1", channel: "a" },
  stage_screenshot: { path: `${projectDir}/.qvx/shot.bmp` },
};
out.every = {};
for (const name of out.tools) out.every[name] = await call(name, args[name] ?? {});
await client.ping();
await client.close();
console.log(JSON.stringify(out));
