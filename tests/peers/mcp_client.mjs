// Drives `vantro mcp` with the official MCP TypeScript SDK client over stdio, through the whole
// account scenario, and prints one JSON report on standard output for the test to check.
//
//   node mcp_client.mjs <vantro binary>
//
// The server runs with this process's environment (VANTRO_TOKEN, VANTRO_API_BASE, ...).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const binary = process.argv[2];

async function connect(token) {
  const env = { ...process.env };
  if (token !== undefined) env.VANTRO_TOKEN = token;
  const transport = new StdioClientTransport({ command: binary, args: ['mcp'], env, stderr: 'inherit' });
  const client = new Client({ name: 'vantro-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// One call, as the test sees it: the error flag, the text, and the text parsed when it is JSON.
async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  const text = result.content.map((item) => item.text).join('');
  let value = null;
  try {
    value = JSON.parse(text);
  } catch {
    value = null;
  }
  return { isError: result.isError === true, text, value, items: result.content.length };
}

const report = { calls: {} };
const main = await connect();
report.server = main.getServerVersion();
report.capabilities = main.getServerCapabilities();
report.tools = (await main.listTools()).tools;

const c = report.calls;
c.account = await call(main, 'get_account');
c.tunnels = await call(main, 'list_tunnels');
c.reserve = await call(main, 'reserve_subdomain', { name: '  MCP-Test  ' });
c.subdomainsAfterReserve = await call(main, 'list_subdomains');
const reservedId = c.reserve.value?.response?.id;
c.release = await call(main, 'release_subdomain', { id: String(reservedId) });
c.subdomainsAfterRelease = await call(main, 'list_subdomains');
c.customDomains = await call(main, 'list_custom_domains');
c.create = await call(main, 'create_service_token', { name: ' e2e-ci ', expiry_seconds: 3600 });
c.tokens = await call(main, 'list_service_tokens');
const serviceToken = c.create.value?.token;
const tokenId = c.create.value?.id;

const withService = await connect(serviceToken);
c.serviceAccount = await call(withService, 'get_account');
c.serviceCreate = await call(withService, 'create_service_token', { name: 'nested' });
await withService.close();

c.revoke = await call(main, 'revoke_service_token', { id: tokenId });
c.tokensAfterRevoke = await call(main, 'list_service_tokens');
const revoked = await connect(serviceToken);
c.revokedAccount = await call(revoked, 'get_account');
await revoked.close();

c.missingId = await call(main, 'release_subdomain', {});
try {
  await main.callTool({ name: 'no_such_tool', arguments: {} });
  report.unknownTool = null;
} catch (err) {
  report.unknownTool = { code: err.code, message: err.message };
}
await main.close();

process.stdout.write(JSON.stringify(report) + '\n');
