// The MCP client of the remote approval road: starts the ct-mcp launcher as an MCP client
// application does and runs the given steps in order, printing one JSON line per event as it
// happens, so that the test can act on them while a call still waits:
//   {"step": i, "progress": n, "message": ...}     a progress notification of step i's call
//   {"step": i, "result": {"isError", "text"}}     the call's result
//   {"step": i, "cancelled": true}                 the client gave the call up
//   {"channel": {"content", "meta"}}               a channel notification of the server
// A step is {"call": {"name", "arguments"}} with, optionally, "cancel_after_progress": N (the
// client cancels the call once N progress notifications came), or {"wait_channel": true,
// "call": {"name"}}: that tool called with the approval_id of the next channel notification, or
// {"last_channel": true, "call": {"name"}}: with the approval_id of the last one, or
// {"sleep_ms": N}: the client stays connected N milliseconds and calls nothing.
// Usage: node remote_road.mjs LAUNCHER STEPS
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [launcher, stepsText] = process.argv.slice(2);
const steps = JSON.parse(stepsText);
const transport = new StdioClientTransport({ command: launcher, args: [], env: process.env, stderr: 'pipe' });
let stderr = '';
transport.stderr.on('data', (d) => { stderr += d; });
const say = (event) => console.log(JSON.stringify(event));

const channels = [];
let lastChannel;
let channelArrived = () => {};
const client = new Client({ name: 'road-client', version: '1.0.0' });
client.fallbackNotificationHandler = async (notification) => {
  if (notification.method !== 'notifications/claude/channel')
    return;
  const { content, meta } = notification.params ?? {};
  say({ channel: { content, meta } });
  channels.push(meta?.approval_id);
  channelArrived();
};
const nextChannel = () => new Promise((resolve) => {
  if (channels.length > 0) {
    resolve(channels.shift());
    return;
  }
  channelArrived = () => { channelArrived = () => {}; resolve(channels.shift()); };
});

try {
  await client.connect(transport);
  for (const [index, step] of steps.entries()) {
    if (step.sleep_ms) {
      await new Promise((resolve) => setTimeout(resolve, step.sleep_ms));
      continue;
    }
    const call = { ...step.call, arguments: { ...(step.call.arguments ?? {}) } };
    // A channel notification counts for the calls that follow it.
    if (!step.wait_channel && !step.last_channel)
      channels.length = 0;
    if (step.wait_channel)
      call.arguments.approval_id = lastChannel = await nextChannel();
    else if (step.last_channel)
      call.arguments.approval_id = lastChannel;
    const abort = new AbortController();
    let progressed = 0;
    const onprogress = (progress) => {
      progressed += 1;
      say({ step: index, progress: progressed, message: progress.message });
      if (step.cancel_after_progress && progressed >= step.cancel_after_progress)
        abort.abort('the client gave up');
    };
    try {
      // An approval waits inside the call; the SDK's own 60-second limit would cut it short.
      const result = await client.callTool(call, undefined, { timeout: 300000, onprogress, signal: abort.signal });
      say({ step: index, result: { isError: result.isError === true, text: result.content.map((c) => c.text).join('\n') } });
    } catch (e) {
      if (!abort.signal.aborted)
        throw e;
      say({ step: index, cancelled: true });
    }
  }
  await client.close();
} catch (e) {
  console.error(`launcher stderr:\n${stderr}`);
  throw e;
}
