// A scripted outside agent for tests: speaks the Agent Client Protocol on its
// standard input and output through the protocol's official SDK (agent side),
// and does what a JSON script tells it. Every message it receives is checked
// against the protocol's JSON schema and written to a log, so a test can look
// at exactly what the program sent and whether it was valid.
//
// The script is the file named by TARVIK_TEST_AGENT_SCRIPT (or, when
// TARVIK_TEST_AGENT_SCRIPT_JSON is set, that text). Keys, all optional:
//   log               file that gets one JSON line per received message:
//                     {"message": ..., "valid": bool, "errors": [...]}; also
//                     {"event": "started", "pid": N, "argv": [...], "env": {...}}
//   pid_file          file that gets this process's pid (and a helper's, see below)
//   stderr            lines written to standard error at start
//   noise             raw lines written to standard output at start (not JSON)
//   exit_at_start     exit at once with this code (after writing "stderr")
//   spawn_helper      start a long-sleeping helper process in this process group
//                     and add its pid to pid_file (for process-group checks);
//                     {"holds_pipes": true} gives it this process's standard
//                     output and error, {"own_session": true} puts it in a
//                     session of its own (out of the process group)
//   ignore_end        keep running after standard input ends (until killed)
//   stop_reading_after  "method": once that request has arrived, never read
//                     standard input again (so the program's writes fill the
//                     pipe and block); the request itself is still answered
//   initialize        {"protocolVersion": 1, "image": false, "delay_ms": 0}
//   exit_on           {"method": "initialize", "code": 3, "stderr": ["..."]}:
//                     write the lines to standard error and exit when the
//                     method arrives
//   raw               {"method": "result text"}: answer that method with this
//                     exact JSON text as "result", bypassing the SDK
//   errors            {"method": {"code": -32000, "message": "..."}}: answer
//                     that method with this JSON-RPC error
//   lines             {"method": ["raw line", ...]}: answer that method with
//                     these raw lines ("$ID" becomes the request's id as JSON)
//   silent            ["method", ...]: never answer these
//   notify_before     {"method": [update, ...]}: send these session updates
//                     (for session "s-1") before answering that method
//   session_new       extra members of the "session/new" result (modes,
//                     configOptions, models); "sessionId" defaults to "s-1"
//   prompt            {"steps": [...], "stopReason": "end_turn", "after": [...]};
//                     "after" holds updates ({"update": {...}}) sent just
//                     after the prompt was answered, then logs the event
//                     "after-sent"; steps:
//                     {"chunk": "text"}            an agent_message_chunk
//                     {"chunk_bytes": N}           one of N letters "x"
//                     {"update": {...}}            any session update
//                     {"permission": {...toolCall}, "options": [...]}  asks and
//                                                  records the outcome ("no_wait":
//                                                  true goes on without waiting)
//                     {"request": "method", "params": {...}} any request to the client
//                     {"sleep_ms": N}
//                     {"wait_cancel": true}        wait for session/cancel, then
//                                                  answer "cancelled"
//                     {"ignore_cancel": true}      never answer after a cancel
//                     {"exit": 3, "stderr": [...]} crash in the middle
//                     {"screen_tool": "click", "arguments": {...}, "id": "t2"}
//                                                  calls a tool of the session's
//                                                  first MCP server (connected on
//                                                  first use, over stdio or HTTP),
//                                                  reported as tool_call updates
//                                                  titled "mcp__SERVER__TOOL"; the
//                                                  result is logged
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { Readable, Writable } from "node:stream";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = process.env.TARVIK_WEB_MODULES ?? path.resolve(here, "../../web/node_modules");
const load = (file) => import(pathToFileURL(path.join(modules, file)).href);

const acp = await load("@agentclientprotocol/sdk/dist/v1/stable/acp.js");
const Ajv2020 = (await load("ajv/dist/2020.js")).default;
const schema = JSON.parse(
  fs.readFileSync(path.join(modules, "@agentclientprotocol/sdk/schema/v1/schema.json"), "utf8"),
);

const script = process.env.TARVIK_TEST_AGENT_SCRIPT_JSON
  ? JSON.parse(process.env.TARVIK_TEST_AGENT_SCRIPT_JSON)
  : process.env.TARVIK_TEST_AGENT_SCRIPT
    ? JSON.parse(fs.readFileSync(process.env.TARVIK_TEST_AGENT_SCRIPT, "utf8"))
    : {};

const log = (entry) => {
  if (script.log) fs.appendFileSync(script.log, JSON.stringify(entry) + "\n");
};
const writeLine = (text) => fs.writeSync(1, text + "\n");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- Checking what the client sends ----

const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false, logger: false });
ajv.addSchema(schema, "acp");
const validator = (name) => ajv.getSchema(`acp#/$defs/${name}`);
const requestParams = {
  initialize: "InitializeRequest",
  "session/new": "NewSessionRequest",
  "session/set_mode": "SetSessionModeRequest",
  "session/set_config_option": "SetSessionConfigOptionRequest",
  "session/prompt": "PromptRequest",
};
const notificationParams = { "session/cancel": "CancelNotification" };
// Requests this agent sends, by id, so a response can be checked by method.
const sentRequests = new Map();
const responseResults = { "session/request_permission": "RequestPermissionResponse" };

function sortedKeys(value) {
  if (Array.isArray(value)) return value.every(sortedKeys);
  if (value === null || typeof value !== "object") return true;
  const keys = Object.keys(value);
  for (let i = 1; i < keys.length; i++) if (!(keys[i - 1] < keys[i])) return false;
  return keys.every((key) => sortedKeys(value[key]));
}

function check(message) {
  const errors = [];
  const fail = (text) => errors.push(text);
  const against = (name, value, where) => {
    const validate = validator(name);
    if (!validate) return fail(`no schema ${name}`);
    if (!validate(value)) fail(`${where}: ${ajv.errorsText(validate.errors)}`);
  };
  if (message === null || typeof message !== "object" || Array.isArray(message))
    return ["not an object"];
  if (message.jsonrpc !== "2.0") fail("jsonrpc is not 2.0");
  if ("method" in message) {
    const method = message.method;
    if ("id" in message) {
      if (!Number.isInteger(message.id) || message.id < 1) fail("request id is not a positive integer");
      if (method === "session/set_model") {
        const p = message.params;
        const keys = p && typeof p === "object" ? Object.keys(p).sort().join(",") : "";
        if (keys !== "modelId,sessionId" || typeof p.modelId !== "string" || typeof p.sessionId !== "string")
          fail("session/set_model params are not {modelId, sessionId}");
      } else if (requestParams[method]) {
        against(requestParams[method], message.params, method);
      } else {
        fail(`unexpected request ${method}`);
      }
    } else if (notificationParams[method]) {
      against(notificationParams[method], message.params, method);
    } else {
      fail(`unexpected notification ${method}`);
    }
  } else {
    const asked = sentRequests.get(JSON.stringify(message.id));
    if (!asked) fail("response to no request of this agent");
    if ("error" in message) {
      against("Error", message.error, "error");
    } else if (asked && responseResults[asked]) {
      against(responseResults[asked], message.result, `${asked} result`);
    }
  }
  if (!sortedKeys(message)) fail("object keys are not in ascending order");
  return errors;
}

// ---- Raw reading of standard input: checked, logged, then maybe answered
// here instead of by the SDK ----

let cancelled = false;
let cancelWaiters = [];
const onCancel = () => {
  cancelled = true;
  for (const wake of cancelWaiters) wake();
  cancelWaiters = [];
};

function answeredHere(message) {
  if (!message || typeof message !== "object" || !("method" in message)) return false;
  const method = message.method;
  if (script.exit_on && script.exit_on.method === method) {
    for (const line of script.exit_on.stderr ?? []) fs.writeSync(2, line + "\n");
    process.exit(script.exit_on.code ?? 1);
  }
  if (!("id" in message)) {
    if (method === "session/cancel") onCancel();
    return false;
  }
  if ((script.silent ?? []).includes(method)) return true;
  if (script.lines && method in script.lines) {
    for (const line of script.lines[method]) writeLine(line.replaceAll("$ID", JSON.stringify(message.id)));
    return true;
  }
  if (script.errors && method in script.errors) {
    writeLine(JSON.stringify({ jsonrpc: "2.0", id: message.id, error: script.errors[method] }));
    return true;
  }
  if (script.raw && method in script.raw) {
    writeLine(`{"jsonrpc":"2.0","id":${JSON.stringify(message.id)},"result":${script.raw[method]}}`);
    return true;
  }
  return false;
}

// The id of a handshake the SDK gets when this script answered the real one.
const HIDDEN_ID = "tarvik-test-hidden";

// Bytes for the SDK: only the lines it should answer.
let toSdk;
const sdkInput = new ReadableStream({
  start(controller) {
    toSdk = controller;
  },
});
let pending = "";
let deaf = false;
process.stdin.on("data", (chunk) => {
  if (deaf) return;
  pending += chunk.toString("utf8");
  let end;
  while (!deaf && (end = pending.indexOf("\n")) >= 0) {
    const line = pending.slice(0, end);
    pending = pending.slice(end + 1);
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      log({ line, valid: false, errors: ["not JSON"] });
      continue;
    }
    const errors = check(message);
    log({ message, valid: errors.length === 0, errors });
    if (script.stop_reading_after && message && message.method === script.stop_reading_after) {
      deaf = true;
      process.stdin.pause();
      log({ event: "stopped-reading" });
    }
    if (!answeredHere(message)) {
      toSdk.enqueue(new TextEncoder().encode(line + "\n"));
    } else if (message && message.method === "initialize") {
      // The SDK still needs its handshake to serve the session's requests;
      // its own answer to this one is dropped.
      const hidden = { ...message, id: HIDDEN_ID };
      toSdk.enqueue(new TextEncoder().encode(JSON.stringify(hidden) + "\n"));
    }
  }
});
process.stdin.on("end", () => {
  log({ event: "input-ended" });
  if (script.ignore_end) {
    setInterval(() => {}, 1 << 30);
    return;
  }
  process.exit(0);
});

// Everything the SDK writes goes out line by line; requests are noted so
// their responses can be checked.
const sdkOutput = new WritableStream({
  write(chunk) {
    const text = new TextDecoder().decode(chunk);
    const kept = [];
    for (const line of text.split("\n")) {
      if (!line) continue;
      try {
        const message = JSON.parse(line);
        if (message && message.id === HIDDEN_ID && !("method" in message)) continue;
        if (message && "method" in message && "id" in message)
          sentRequests.set(JSON.stringify(message.id), message.method);
      } catch {}
      kept.push(line + "\n");
    }
    if (kept.length) fs.writeSync(1, kept.join(""));
  },
});

// ---- Start ----

log({ event: "started", pid: process.pid, argv: process.argv.slice(2), cwd: process.cwd(), env: process.env });
const exitCode = script.exit_at_start;
if (exitCode !== undefined) {
  for (const line of script.stderr ?? []) fs.writeSync(2, line + "\n");
  process.exit(exitCode);
}
const pids = [process.pid];
if (script.spawn_helper) {
  const how = typeof script.spawn_helper === "object" ? script.spawn_helper : {};
  const helper = spawn("sleep", ["600"], {
    stdio: how.holds_pipes ? ["ignore", "inherit", "inherit"] : "ignore",
    detached: !!how.own_session,
  });
  pids.push(helper.pid);
}
if (script.pid_file) fs.writeFileSync(script.pid_file, pids.join("\n") + "\n");
for (const line of script.stderr ?? []) fs.writeSync(2, line + "\n");
for (const line of script.noise ?? []) writeLine(line);

// ---- The SDK agent ----

const init = script.initialize ?? {};
const app = acp
  .agent({ name: "tarvik-test-agent" })
  .onRequest(acp.methods.agent.initialize, async () => {
    if (init.delay_ms) await sleep(init.delay_ms);
    return {
      protocolVersion: init.protocolVersion ?? 1,
      agentCapabilities: { promptCapabilities: { image: init.image ?? false } },
      authMethods: [],
    };
  })
  .onRequest(acp.methods.agent.session.new, async (ctx) => {
    mcpServers = (ctx.params ?? ctx).mcpServers ?? [];
    return { sessionId: "s-1", ...(script.session_new ?? {}) };
  })
  .onRequest(acp.methods.agent.session.setMode, async (ctx) => (await notifyBefore("session/set_mode", ctx), {}))
  .onRequest(acp.methods.agent.session.setConfigOption, async (ctx) => (
    await notifyBefore("session/set_config_option", ctx), { configOptions: [] }))
  .onRequest("session/set_model", (params) => params, async () => ({}))
  .onRequest(acp.methods.agent.session.prompt, async (ctx) => runPrompt(ctx))
  .onNotification(acp.methods.agent.session.cancel, async () => onCancel());

async function notifyBefore(method, ctx) {
  const client = ctx?.client ?? ctx;
  for (const update of script.notify_before?.[method] ?? [])
    await client.notify(acp.methods.client.session.update, { sessionId: "s-1", update });
}

// ---- The session's MCP server, as an agent reaches it ----

let mcpServers = [];
let mcpClient = null;
async function screenTools() {
  if (mcpClient) return mcpClient;
  const entry = mcpServers[0];
  if (!entry) throw new Error("the session has no MCP server");
  const sdk = (file) => load(path.join("@modelcontextprotocol/sdk/dist/esm", file));
  const { Client } = await sdk("client/index.js");
  let transport;
  if (entry.type === "http") {
    const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");
    const headers = Object.fromEntries((entry.headers ?? []).map((h) => [h.name, h.value]));
    transport = new StreamableHTTPClientTransport(new URL(entry.url), { requestInit: { headers } });
  } else {
    const { StdioClientTransport } = await sdk("client/stdio.js");
    const env = Object.fromEntries((entry.env ?? []).map((v) => [v.name, v.value]));
    transport = new StdioClientTransport({ command: entry.command, args: entry.args, env });
  }
  const client = new Client({ name: "tarvik-test-agent", version: "1.0.0" });
  await client.connect(transport);
  mcpClient = client;
  return client;
}

async function runPrompt(ctx) {
  const params = ctx.params;
  const sessionId = params.sessionId;
  const client = ctx.client ?? ctx;
  const update = (u) => client.notify(acp.methods.client.session.update, { sessionId, update: u });
  cancelled = false;
  const plan = script.prompt ?? { steps: [{ chunk: "Hello from the test agent." }] };
  for (const step of plan.steps ?? []) {
    if (cancelled && !step.ignore_cancel) return { stopReason: "cancelled" };
    if (step.chunk !== undefined)
      await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: step.chunk } });
    if (step.chunk_bytes !== undefined)
      await update({ sessionUpdate: "agent_message_chunk",
                     content: { type: "text", text: "x".repeat(step.chunk_bytes) } });
    if (step.update) await update(step.update);
    if (step.sleep_ms) await sleep(step.sleep_ms);
    if (step.permission) {
      const options = step.options ?? [
        { optionId: "allow", name: "Allow", kind: "allow_once" },
        { optionId: "reject", name: "Reject", kind: "reject_once" },
      ];
      const asked = client.request(acp.methods.client.session.requestPermission, {
        sessionId,
        toolCall: step.permission,
        options,
      });
      if (step.no_wait) {
        asked.then((answer) => log({ event: "permission-answer", answer }), () => {});
      } else {
        const answer = await asked;
        log({ event: "permission-answer", answer });
      }
    }
    if (step.request) {
      try {
        const answer = await client.request(step.request, step.params ?? {});
        log({ event: "request-answer", method: step.request, answer });
      } catch (error) {
        log({ event: "request-error", method: step.request, code: error?.code, message: error?.message });
      }
    }
    if (step.screen_tool) {
      const toolCallId = step.id ?? `screen-${step.screen_tool}`;
      const title = `mcp__${mcpServers[0]?.name}__${step.screen_tool}`;
      await update({ sessionUpdate: "tool_call", toolCallId, title, kind: "other", status: "pending",
                     rawInput: step.arguments ?? {} });
      try {
        const client = await screenTools();
        const result = await client.callTool({ name: step.screen_tool, arguments: step.arguments ?? {} });
        const texts = (result.content ?? []).filter((c) => c.type === "text").map((c) => c.text);
        log({ event: "screen-tool", name: step.screen_tool, isError: !!result.isError, texts,
              image: (result.content ?? []).some((c) => c.type === "image") });
        await update({ sessionUpdate: "tool_call_update", toolCallId,
                       status: result.isError ? "failed" : "completed" });
      } catch (error) {
        log({ event: "screen-tool-error", name: step.screen_tool, message: error?.message });
        await update({ sessionUpdate: "tool_call_update", toolCallId, status: "failed" });
      }
    }
    if (step.wait_cancel) {
      if (!cancelled) await new Promise((resolve) => cancelWaiters.push(resolve));
      return { stopReason: "cancelled" };
    }
    if (step.ignore_cancel) {
      await new Promise(() => {});
    }
    if (step.exit !== undefined) {
      for (const line of step.stderr ?? []) fs.writeSync(2, line + "\n");
      process.exit(step.exit);
    }
  }
  if (plan.after)
    setTimeout(async () => {
      for (const step of plan.after) if (step.update) await update(step.update);
      log({ event: "after-sent" });
    }, 50);
  if (cancelled) return { stopReason: "cancelled" };
  return { stopReason: plan.stopReason ?? "end_turn" };
}

app.connect(acp.ndJsonStream(sdkOutput, sdkInput));
