// Drives the ct-mcp launcher with the official MCP client over standard input and output.
// Usage: node probe.mjs LAUNCHER LANG   (LANG: en or zh)
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import assert from 'node:assert/strict';

const [launcher, lang] = process.argv.slice(2);
const zh = lang === 'zh';
const transport = new StdioClientTransport({
  command: '/bin/sh', // runs the launcher and reports its exit status on standard error
  args: ['-c', '"$0"; echo "launcher-exit=$?" >&2', launcher],
  env: { ...process.env, CORSANTH_LANG: lang },
  stderr: 'pipe',
});
let stderr = '';
transport.stderr.on('data', (d) => { stderr += d; });
const client = new Client({ name: 'claude-code', version: '2.0.0' });
try {
  await client.connect(transport); // initialize: the SDK offers "2025-11-25" and accepts it
  assert.deepEqual(client.getServerVersion(), { name: 'corsanth', version: '0.3.0' });
  assert.deepEqual(client.getServerCapabilities(), { experimental: { 'claude/channel': {} }, tools: {} });
  const instructions = client.getInstructions();
  assert.equal(instructions.split('\n').length, 11);
  assert.ok(instructions.startsWith(zh ? 'Corsanth：本地凭证代理。' : 'Corsanth: a local credential broker.'));
  assert.ok(!instructions.includes('Touch ID'));

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((x) => x.name), [
    'credential_access_token', 'credential_audit_log', 'credential_aws_credentials',
    'credential_configure_http', 'credential_create_type', 'credential_delete', 'credential_delete_type',
    'credential_export_file', 'credential_gateway', 'credential_get', 'credential_graph_mail_test',
    'credential_http_request', 'credential_imap_test', 'credential_list', 'credential_list_types', 'credential_lock', 'credential_oauth_login',
    'credential_set', 'credential_settings', 'credential_setup_aws', 'credential_setup_github_app',
    'credential_setup_google_service_account', 'credential_setup_jwt', 'credential_setup_totp',
    'credential_status', 'credential_templates', 'credential_test', 'credential_totp_code',
    'credential_unlock', 'credential_wait_approval',
  ]);
  const t = Object.fromEntries(tools.map((x) => [x.name, x]));
  assert.deepEqual(t.credential_delete.annotations, { readOnlyHint: false, destructiveHint: true, idempotentHint: true });
  assert.equal(t.credential_delete.description,
    zh ? '删除一个凭证（会弹窗请用户确认）' : 'Delete a credential (the user is asked to confirm)');
  assert.equal(t.credential_unlock.annotations, undefined);
  assert.deepEqual(t.credential_list.annotations, { readOnlyHint: true });
  assert.deepEqual(t.credential_get.inputSchema.required, ['type', 'name', 'purpose']);
  assert.equal(t.credential_get.inputSchema.properties.approval_id.type, 'string');
  assert.equal(t.credential_list.inputSchema.properties.approval_id, undefined);
  assert.deepEqual(t.credential_wait_approval.inputSchema.properties.max_wait_s,
    { type: 'integer', minimum: 5, maximum: 600 });
  assert.deepEqual(t.credential_lock.inputSchema, {
    $schema: 'https://json-schema.org/draft/2020-12/schema',
    properties: { forget: {
      description: zh ? '同时清除“记住”状态' : 'Also clear the remembered authorization',
      type: ['boolean', 'null'] } },
    type: 'object',
  });

  assert.equal(t.credential_totp_code.description, zh
    ? '获取 TOTP 当前验证码（以及剩余有效秒数；即将过期时附带下一个验证码）'
    : 'Get the current TOTP code (plus remaining seconds of validity; includes the next code when it is about to expire)');
  for (const name of ['credential_access_token', 'credential_totp_code', 'credential_aws_credentials'])
    assert.equal(t[name].inputSchema.properties.approval_id.type, 'string');
  assert.equal(t.credential_setup_jwt.inputSchema.properties.approval_id, undefined);
  assert.deepEqual(t.credential_setup_jwt.inputSchema.required, ['purpose', 'name', 'algorithm']);
  for (const name of Object.keys(t).filter((n) => n.startsWith('credential_setup_') || n === 'credential_oauth_login'))
    assert.deepEqual(Object.keys(t[name]).sort(), ['description', 'inputSchema', 'name']);

  const bad = await client.callTool({ name: 'credential_get', arguments: {} });
  assert.equal(bad.isError, true);
  assert.deepEqual(bad.content, [{ type: 'text', text: 'failed to deserialize parameters: missing field `type`' }]);
  await assert.rejects(client.callTool({ name: 'Credential_Get', arguments: {} }),
    (e) => e.code === -32602 && e.message.endsWith('tool not found'));
  assert.deepEqual(await client.ping(), {});
  // An approval_id of a retry tool is checked before the tool starts.
  await assert.rejects(
    client.callTool({ name: 'credential_get', arguments: { type: 'api', name: 'probe', purpose: 'probe', approval_id: '  ' } }),
    (e) => e.code === -32602 && e.message.endsWith(zh
      ? 'approval_id 必须是非空字符串，仅 approved_retry_required 时填写'
      : 'approval_id must be a nonempty string; supply it only for approved_retry_required'));
  // The wait tool's arguments are read before the call starts, then checked by the tool.
  await assert.rejects(client.callTool({ name: 'credential_wait_approval', arguments: {} }),
    (e) => e.code === -32602 && e.message.includes('missing field `approval_id`'));
  await assert.rejects(client.callTool({ name: 'credential_wait_approval', arguments: { approval_id: 'x', max_wait_s: 4 } }),
    (e) => e.code === -32602 && e.message.endsWith(zh
      ? 'approval_id 必填，max_wait_s 必须是 5 到 600 之间的整数'
      : 'approval_id is required and max_wait_s must be an integer from 5 to 600'));

  // The template search before any unlock: the installed catalogue after the built-ins, and
  // no unlock (the status below is still locked).
  const found = await client.callTool({ name: 'credential_templates', arguments: {} });
  assert.equal(found.isError, false);
  const foundHead = zh ? '找到 20 个模板：\n' : 'Found 20 template(s):\n';
  assert.ok(found.content[0].text.startsWith(foundHead), found.content[0].text.slice(0, 200));
  const summaries = JSON.parse(found.content[0].text.slice(foundHead.length));
  assert.equal(summaries.length, 20);
  assert.deepEqual(summaries.slice(0, 4).map((t) => t.id), ['bearer', 'basic', 'header', 'query']);
  assert.ok(!['bearer', 'basic', 'header', 'query'].includes(summaries[4].id), summaries[4].id);

  // The status before any unlock: no dialog, the protection answered on the owner's own
  // session, the remote part failing as the helper's least form does.
  const status = await client.callTool({ name: 'credential_status', arguments: {} });
  assert.equal(status.isError, false);
  assert.equal(status.content.length, 1);
  const head = zh ? '状态：\n' : 'Status:\n';
  assert.ok(status.content[0].text.startsWith(head), status.content[0].text);
  const s = JSON.parse(status.content[0].text.slice(head.length));
  assert.equal(s.state, 'locked');
  assert.equal(s.auth, 'windows_hello');
  assert.match(s.session, /^[0-9a-f]{12}$/);
  for (const key of ['unlockedAt', 'unlockPurpose', 'expiresAt', 'installProblem']) assert.equal(s[key], null, key);
  assert.equal(typeof s.vault_protection, 'object');
  assert.notEqual(s.vault_protection, null, s.protection_error);
  assert.equal(s.protection_error, undefined);
  assert.equal(s.grants, undefined);
  const remote = s.remote_approval;
  assert.equal(remote.runtime_budget_s, 180);
  assert.equal(remote.relay, 'offline');
  assert.deepEqual(remote.approvers, []);
  assert.deepEqual(remote.pending, []);
  assert.equal(remote.grants, 0);
  assert.equal(remote.unattended, false);
  assert.equal(typeof remote.status_error, 'string');

  // A template store through the real helper, once (the vault is shared by both languages):
  // the token typed into the scripted dialog, the unlock answered by the agent; on a fresh
  // vault the type is created first.
  if (!zh) {
    const stored = await client.callTool({ name: 'credential_set', arguments: {
      template: 'bearer', name: 'demo', allowed_hosts: ['api.example.com'], purpose: 'probe' } },
    undefined, { timeout: 60000 });
    assert.equal(stored.isError, false, stored.content[0].text);
    assert.equal(stored.content[0].text.split('\n')[0],
      'Credential type "bearer" did not exist and was created; Saved credential "bearer/demo" (template bearer).');
    assert.ok(!stored.content[0].text.includes('probe-token-value'));
    const listed = await client.callTool({ name: 'credential_list', arguments: { purpose: 'probe' } });
    assert.equal(listed.isError, false, listed.content[0].text);
    const rows = JSON.parse(listed.content[0].text.slice(listed.content[0].text.indexOf('\n') + 1));
    assert.ok(rows.some((r) => r.type === 'bearer' && r.name === 'demo'), listed.content[0].text);
  }

  await client.close(); // closes the launcher's standard input
  await new Promise((resolve) => setImmediate(resolve)); // let the last stderr chunk arrive
  assert.match(stderr, /launcher-exit=0\n$/);
  console.log(`mcp-sdk probe (${lang}): ok`);
} catch (e) {
  console.error(`launcher stderr:\n${stderr}`);
  throw e;
}
