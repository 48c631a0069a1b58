// Talking to the Quorvel server. A phone opens the page with its pairing key in `k`, and that key
// goes on every call the page makes.
import { readReply, type ChangeReply } from "./replies";

export const KEY = new URLSearchParams(location.search).get("k") ?? "";

export type Query = Record<string, string | number | boolean | null | undefined>;

export function apiUrl(path: string, query?: Query | null): string {
    const sp = new URLSearchParams();
    if (query) {
        for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null) sp.set(k, String(v));
    }
    if (KEY) sp.set("k", KEY);
    const s = sp.toString();
    return s ? `${path}?${s}` : path;
}

export async function request(
    method: "GET" | "POST",
    path: string,
    query: Query | null,
    timeoutMs: number,
    body?: string | Blob,
): Promise<Response> {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), timeoutMs);
    try {
        const init: RequestInit = { method, cache: "no-store", signal: ctl.signal };
        if (body !== undefined) {
            init.body = body;
            // Text is JSON; a blob says its own type (a photo is "image/jpeg").
            init.headers = { "Content-Type": typeof body === "string" ? "application/json" : body.type };
        }
        return await fetch(apiUrl(path, query), init);
    } finally {
        clearTimeout(timer);
    }
}

// The end of a "Could not load ..." sentence: the status the server answered (a reader throws it
// as an Error whose message is the code) or that the server was not reachable.
export function loadFailure(e: unknown): string {
    return e instanceof Error && /^\d+$/.test(e.message) ? ` (the server answered ${e.message})` : ": server not reachable";
}

// What went wrong with a read, in words: the refusal the reader threw (refusalText), or that the
// server was not reachable (no connection, or the time-out ran out).
export function failureText(e: unknown): string {
    return e instanceof Error && e.name !== "AbortError" && !/fetch/i.test(e.message) ? e.message : "server not reachable";
}

// The server's refusal in words: its "error" text, else a sentence for the status code.
export async function refusalText(res: Response): Promise<string> {
    try {
        const body = await readReply<ChangeReply>(res);
        if (body && typeof body.error === "string" && body.error) return body.error;
    } catch {
        // no JSON body
    }
    if (res.status === 403) return "Not allowed from this device";
    return `The server answered ${res.status}`;
}

export type Sent = { reply: ChangeReply; error?: undefined } | { reply?: undefined; error: string };

// POSTs a change. Gives the JSON reply, or the refusal or failure in words.
export async function send(path: string, query: Query | null, body?: unknown): Promise<Sent> {
    let res: Response;
    try {
        res = await request("POST", path, query, 6000, body === undefined ? undefined : JSON.stringify(body));
    } catch {
        return { error: "server not reachable, nothing changed" };
    }
    if (!res.ok) return { error: await refusalText(res) };
    try {
        return { reply: (await readReply<ChangeReply>(res)) ?? {} };
    } catch {
        return { reply: {} };
    }
}
