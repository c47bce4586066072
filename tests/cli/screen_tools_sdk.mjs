// The screen tools through the official MCP TypeScript SDK as an independent
// client: over stdio through `tarvik --screen-tools PORT` (the relay) to the
// line transport, and with its Streamable HTTP client to the HTTP transport.
// Usage: node screen_tools_sdk.mjs WEB_DIR TARVIK_BIN LINE_PORT HTTP_PORT TOKEN
// Prints "ok ..." lines and exits 0, or prints what failed and exits 1.
import path from 'node:path';

const [webDir, tarvikBin, linePort, httpPort, token] = process.argv.slice(2);
const sdk = (file) => import(path.join(webDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm', file));
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
const { ListToolsResultSchema, CallToolResultSchema } = await sdk('types.js');

const names = ['screenshot', 'click', 'move', 'drag', 'scroll', 'type', 'key', 'wait', 'ask_user'];
let failed = false;
function check(what, condition, detail = '') {
  if (condition) {
    console.log(`ok ${what}`);
  } else {
    failed = true;
    console.log(`FAIL ${what} ${detail}`);
  }
}
// Every step is bounded: a server that never answers fails the test.
function bounded(promise, what, ms = 20000) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

async function exercise(label, transport) {
  const client = new Client({ name: 'screen-tools-test', version: '1.0.0' });
  await bounded(client.connect(transport), `${label} connect`);
  check(`${label} initialize`, client.getServerVersion()?.name === 'tarvik-screen',
        JSON.stringify(client.getServerVersion()));
  check(`${label} tools capability`, client.getServerCapabilities()?.tools !== undefined);

  const listed = await bounded(client.listTools(), `${label} tools/list`);
  const parsed = ListToolsResultSchema.safeParse(listed);
  check(`${label} tools/list matches the SDK schema`, parsed.success, JSON.stringify(parsed.error));
  check(`${label} nine tools in order`,
        JSON.stringify(listed.tools.map((tool) => tool.name)) === JSON.stringify(names),
        JSON.stringify(listed.tools.map((tool) => tool.name)));

  const shot = await bounded(client.callTool({ name: 'screenshot', arguments: { purpose: 'look' } }),
                             `${label} screenshot`);
  check(`${label} screenshot matches the SDK schema`, CallToolResultSchema.safeParse(shot).success);
  const image = shot.content.find((item) => item.type === 'image');
  const bytes = image ? Buffer.from(image.data, 'base64') : Buffer.alloc(0);
  check(`${label} screenshot is a JPEG image`,
        image?.mimeType === 'image/jpeg' && bytes[0] === 0xff && bytes[1] === 0xd8 && !shot.isError,
        JSON.stringify(shot).slice(0, 300));
  check(`${label} screenshot has a text note`, shot.content.some((item) => item.type === 'text'));

  const click = await bounded(client.callTool({ name: 'click', arguments: { x: 10, y: 20, purpose: 'press it' } }),
                              `${label} click`);
  const texts = click.content.filter((item) => item.type === 'text').map((item) => item.text);
  check(`${label} click is done and answers the new screen`,
        !click.isError && texts.some((text) => text.startsWith('Done. This is the screen now.')) &&
          click.content.some((item) => item.type === 'image'),
        JSON.stringify(texts));
  const unknown = await bounded(client.callTool({ name: 'fly', arguments: {} }), `${label} fly`);
  check(`${label} an unknown tool is an error result`,
        unknown.isError === true && unknown.content[0]?.text === 'There is no `fly` tool.',
        JSON.stringify(unknown));
  await client.close();
}

try {
  await exercise('stdio', new StdioClientTransport({
    command: tarvikBin,
    args: ['--screen-tools', linePort],
    env: { TARVIK_SCREEN_TOKEN: token },
    stderr: 'inherit',
  }));

  const url = new URL(`http://127.0.0.1:${httpPort}/mcp`);
  await exercise('http', new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  }));

  const stranger = new Client({ name: 'stranger', version: '1.0.0' });
  const wrong = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${'0'.repeat(64)}` } },
  });
  const refusal = await bounded(stranger.connect(wrong).then(() => null, (error) => error),
                                'wrong token');
  check('http wrong token is refused with 401',
        refusal !== null && (refusal.code === 401 || /401|Unauthorized/.test(String(refusal))),
        String(refusal));
} catch (error) {
  failed = true;
  console.log(`FAIL ${error?.stack ?? error}`);
}
process.exit(failed ? 1 : 0);
