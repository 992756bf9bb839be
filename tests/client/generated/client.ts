// A client generated from docs/openapi.yaml (openapi-typescript types, openapi-fetch calls)
// driving the real service: the recipe of the client guide's "Generated clients", checked.
//
//   TAMBER_HELPER_TOKEN=... DEMO_CHILD=... OTHER_PROGRAM=... node client.js
import createClient from "openapi-fetch";
import type { paths } from "./api.js";

const baseUrl = "http://127.0.0.1:47890";
const token = process.env.TAMBER_HELPER_TOKEN ?? "";
const demoChild = process.env.DEMO_CHILD ?? "";
const otherProgram = process.env.OTHER_PROGRAM ?? "";

const failures: string[] = [];
function expect(ok: boolean, what: string): void {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures.push(what);
}

const client = createClient<paths>({ baseUrl, headers: { "x-tamber-helper-token": token } });

// Every body is text: without parseAs "text" the library reads "ok" as JSON, and throws.
const asJson = await client.GET("/ping").then(() => "no throw", (e: unknown) => String(e));
expect(asJson.includes("SyntaxError"), `the default (JSON) parse of ping throws: ${asJson}`);

const ping = await client.GET("/ping", { parseAs: "text" });
expect(ping.response.status === 200 && ping.data === "ok", `ping: ${ping.response.status} ${ping.data}`);

// A start's outcome is in data, with 200 either way: an empty body (which the library gives
// as undefined, for Content-Length: 0) is a start; any text is the reason for none.
const startedText = (data: string | undefined) => data ?? "";
const refused = await client.POST("/start", {
  body: { path: otherProgram, arg: "x" },
  parseAs: "text",
});
expect(
  refused.response.status === 200 && refused.error === undefined &&
    startedText(refused.data).startsWith("The SHA256 hash of the program requesting execution is: "),
  `a refused start is data with 200: ${refused.response.status} ${JSON.stringify(refused.data)}`,
);

const marker = `generated-${process.pid}-${Date.now()}`;
const started = await client.POST("/start", { body: { path: demoChild, arg: marker }, parseAs: "text" });
expect(
  started.response.status === 200 && started.data === undefined && startedText(started.data) === "",
  `a start is 200 with data undefined: ${started.response.status} ${JSON.stringify(started.data)}`,
);

const greeting = `Hello from the Tamber demo child, ${marker}!`;
let found = false;
for (const deadline = Date.now() + 30000; !found && Date.now() < deadline; ) {
  const logs = await client.GET("/logs", { parseAs: "text" });
  const body = logs.data ?? "";
  found = logs.response.status === 200 && body !== "" && body.slice(0, -1).split("\n\n").includes(greeting);
  if (!found) await new Promise((resolve) => setTimeout(resolve, 200));
}
expect(found, `the logs hold the greeting with the marker ${marker}`);

const stop = await client.POST("/stop", { parseAs: "text" });
expect(stop.response.status === 200 && stop.data === undefined, `stop: ${stop.response.status} ${JSON.stringify(stop.data)}`);

const wrong = createClient<paths>({ baseUrl, headers: { "x-tamber-helper-token": `${token}x` } });
const refusedToken = await wrong.GET("/ping", { parseAs: "text" });
expect(
  refusedToken.response.status === 401 && refusedToken.data === undefined &&
    refusedToken.error === "Unauthorized" &&
    refusedToken.response.headers.get("www-authenticate") === 'Tamber-Token header="x-tamber-helper-token"',
  `a wrong token is an error with 401: ${refusedToken.response.status} ${JSON.stringify(refusedToken.error)}`,
);

if (failures.length > 0) {
  console.log(`FAIL ${failures.length} of the generated client's checks`);
  process.exit(1);
}
