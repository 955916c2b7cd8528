// Calls protocol tools of the ct-mcp launcher with the official MCP client, one call per
// argument after the launcher, and prints each result as one JSON line {isError, text}.
// Usage: node protocols.mjs LAUNCHER 'TOOL JSON-ARGUMENTS'...
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [launcher, ...calls] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: launcher,
  env: { ...process.env, CORSANTH_LANG: 'en' },
  stderr: 'pipe',
});
let stderr = '';
transport.stderr.on('data', (d) => { stderr += d; });
const client = new Client({ name: 'claude-code', version: '2.0.0' });
try {
  await client.connect(transport);
  for (const call of calls) {
    const space = call.indexOf(' ');
    const result = await client.callTool(
      { name: call.slice(0, space), arguments: JSON.parse(call.slice(space + 1)) }, undefined, { timeout: 60000 });
    console.log(JSON.stringify({ isError: result.isError === true, text: result.content[0].text }));
  }
  await client.close();
} catch (e) {
  console.error(`launcher stderr:\n${stderr}`);
  throw e;
}
