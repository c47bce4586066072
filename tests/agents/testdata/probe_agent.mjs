// A scripted agent for readiness probes, built on the ACP SDK. Each start
// takes the next entry of the plan file named by TARVIK_TEST_PLAN (the last
// entry repeats) and answers "initialize" with that entry's "authMethods",
// or with its JSON-RPC "error". Each start is counted in PLAN.starts.
import fs from "node:fs";
import { Readable, Writable } from "node:stream";

const sdk = await import(process.env.TARVIK_TEST_ACP_SDK);
const planFile = process.env.TARVIK_TEST_PLAN;
const plan = JSON.parse(fs.readFileSync(planFile, "utf8"));
const countFile = `${planFile}.starts`;
let starts = 0;
try {
  starts = Number(fs.readFileSync(countFile, "utf8")) || 0;
} catch {}
fs.writeFileSync(countFile, String(starts + 1));
const step = plan[Math.min(starts, plan.length - 1)];

const app = sdk
  .agent()
  .onRequest("initialize", async () => {
    if (step.error) throw new sdk.RequestError(step.error.code, step.error.message);
    return { protocolVersion: 1, agentCapabilities: {}, authMethods: step.authMethods ?? [] };
  })
  .onRequest("session/new", async () => ({ sessionId: "probe-session" }));
app.connect(sdk.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
