// The first run's MCP client: starts the server of an "mcpServers" entry ({"command",
// "args", "env"}) as an MCP client application does, makes the given tool calls in order
// over standard input and output and prints each result as one JSON line
// {"isError": ..., "text": ...}; the test judges them.
// Usage: node first_run.mjs SERVER CALLS   (CALLS: a JSON array of {"name", "arguments"})
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [server, calls] = process.argv.slice(2).map((arg) => JSON.parse(arg));
// The SDK adds its default variables (HOME, PATH, USER, ...) to the entry's own.
const { command, args, env } = server;
const transport = new StdioClientTransport({ command, args, env, stderr: 'pipe' });
let stderr = '';
transport.stderr.on('data', (d) => { stderr += d; });
const client = new Client({ name: 'first-run', version: '1.0.0' });
try {
  await client.connect(transport);
  for (const call of calls) {
    // An approval waits inside the call; the SDK's own 60-second limit would cut it short.
    const result = await client.callTool(call, undefined, { timeout: 120000 });
    const text = result.content.map((c) => c.text).join('\n');
    console.log(JSON.stringify({ isError: result.isError === true, text }));
  }
  await client.close();
} catch (e) {
  console.error(`launcher stderr:\n${stderr}`);
  throw e;
}
