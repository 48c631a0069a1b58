// The chat between the host and the phones (a dialog with an unread badge on its header button),
// and, on the host computer, the listener of /events that carries out what phones ask of this
// screen, such as pointing at a card.
import { useEffect, useRef, useState } from "preact/hooks";
import { apiUrl, loadFailure, request, send } from "../api";
import { app, closeDialog, openDialog, openTimeline, rerender, toast } from "../state";
import { readReply, type ChatReply } from "../replies";
import { isNum, isObj, store, stored, str } from "../util";
import { clearMark, markCard } from "./channel_view";
import { Dialog } from "./common";

export interface ChatMessage {
    id: number;
    ts: number;
    from: string;
    host: boolean;
    text: string;
}

const TEXT_MAX = 500;
const NAME_MAX = 24;
const SEEN_KEY = "qv.chatSeen";
const NAME_KEY = "qv.chatName";


// The chat as this page knows it.
const chat = {
    messages: [] as ChatMessage[],
    have: 0, // newest id fetched
    seen: Number(stored(SEEN_KEY)) || 0, // newest id the reader has had on screen
    loading: false,
    mine: new Set<number>(), // ids this page sent
};

// The newest message id the server reported in /status.
export function chatLast(): number {
    const c = app.last?.chat;
    return isObj(c) && isNum(c.last) ? c.last : 0;
}

export function chatUnread(): number {
    const last = chatLast();
    return last > chat.seen ? last - chat.seen : 0;
}

function markSeen(id: number): void {
    chat.seen = id;
    store(SEEN_KEY, String(id));
}

function parseMessages(v: ChatReply["messages"] | undefined): ChatMessage[] {
    if (!Array.isArray(v)) return [];
    const out: ChatMessage[] = [];
    for (const m of v) {
        if (!isObj(m) || !isNum(m.id) || typeof m.text !== "string") continue;
        out.push({ id: m.id, ts: isNum(m.ts) ? m.ts : 0, from: str(m.from) || "?", host: m.host === true, text: m.text });
    }
    return out;
}

// Fetches what is new; after a clear (the server's newest id went down) fetches everything.
// Calls run one after the other, so two of them never add the same messages twice.
let inFlight: Promise<unknown> = Promise.resolve();
function fetchChat(): Promise<ChatMessage[]> {
    const next = inFlight.catch(() => {}).then(fetchOnce);
    inFlight = next;
    return next;
}

async function fetchOnce(): Promise<ChatMessage[]> {
    const last = chatLast();
    const from = last < chat.have ? 0 : chat.have;
    const res = await request("GET", "/chat", { since: from }, 5000);
    if (!res.ok) throw new Error(String(res.status));
    const j = await readReply<ChatReply>(res);
    if (!j) return [];
    const newest = from === 0 ? 0 : (chat.messages.at(-1)?.id ?? 0);
    const fresh = parseMessages(j.messages).filter((m) => m.id > newest);
    chat.messages = from === 0 ? fresh : [...chat.messages, ...fresh].slice(-500);
    chat.have = isNum(j.last) ? j.last : chat.messages.at(-1)?.id ?? 0;
    return fresh;
}

function time(ts: number): string {
    return ts ? new Date(ts * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }) : "";
}

// The header button with the unread count. It also says when a message arrives while the chat
// is closed, and starts the host screen's command listener.
export function ChatButton() {
    const last = chatLast();
    const told = useRef(-1);
    useEffect(() => {
        if (app.host) startCommandListener();
    }, [app.host]);
    useEffect(() => {
        if (last < chat.seen) markSeen(last); // the chat was cleared
        if (told.current < 0) {
            told.current = last; // what was there before this page opened is only counted
            return;
        }
        if (last <= told.current || app.dialog === "chat") {
            told.current = last;
            return;
        }
        told.current = last;
        void fetchChat()
            .then((fresh) => {
                const theirs = fresh.filter((m) => !chat.mine.has(m.id));
                const m = theirs.at(-1);
                if (m) toast(`Chat \u2014 ${m.from}: ${m.text.length > 80 ? `${m.text.slice(0, 80)}\u2026` : m.text}`);
                rerender();
            })
            .catch(() => {});
    }, [last]);
    if (app.conn === "denied" || app.conn === "connecting") return null;
    const unread = chatUnread();
    return (
        <button
            type="button"
            class="icon-btn chat-btn"
            id="chatBtn"
            aria-haspopup="dialog"
            aria-label={unread ? `Chat, ${unread} unread` : "Chat"}
            title={unread ? `Chat: ${unread} unread` : "Chat with the crew's phones"}
            onClick={() => openDialog("chat")}
        >
            <svg class="i" viewBox="0 0 24 24" aria-hidden="true">
                <path d="M4 5h16v11H9l-5 4z" />
            </svg>
            <span class="btn-text">Chat</span>
            {unread > 0 && (
                <span class="chat-badge" id="chatBadge">
                    {unread > 99 ? "99+" : unread}
                </span>
            )}
        </button>
    );
}

function ChatBody() {
    const [text, setText] = useState("");
    const [name, setName] = useState(stored(NAME_KEY));
    const [status, setStatus] = useState<{ kind: "" | "error"; text: string }>({ kind: "", text: "" });
    const [busy, setBusy] = useState(false);
    const [pointAt, setPointAt] = useState("");
    const list = useRef<HTMLOListElement>(null);
    const last = chatLast();

    useEffect(() => {
        let live = true;
        if (last !== chat.have || !chat.messages.length) {
            chat.loading = true;
            fetchChat()
                .then(() => {
                    if (!live) return;
                    chat.loading = false;
                    markSeen(chat.have);
                    setStatus((s) => (s.text.startsWith("Could not load") ? { kind: "", text: "" } : s));
                    rerender();
                })
                .catch((e: unknown) => {
                    if (!live) return;
                    chat.loading = false;
                    setStatus({ kind: "error", text: `Could not load the chat${loadFailure(e)}.` });
                });
        } else markSeen(last);
        return () => {
            live = false;
        };
    }, [last]);
    useEffect(() => {
        const el = list.current;
        if (el) el.scrollTop = el.scrollHeight;
    }, [chat.messages.length, chat.messages.at(-1)?.id]);

    const sendNow = async () => {
        const t = text.trim();
        if (busy) return;
        if (!t) {
            setStatus({ kind: "error", text: "Type a message first." });
            return;
        }
        setBusy(true);
        store(NAME_KEY, name.trim());
        const r = await send("/chat/send", { from: name.trim(), text: t });
        setBusy(false);
        if (r.error !== undefined) {
            setStatus({ kind: "error", text: `Not sent: ${r.error}` });
            return;
        }
        if (r.reply.ok !== 1) {
            setStatus({ kind: "error", text: "Not sent: too many messages from this device. Wait ten seconds, then send again." });
            return;
        }
        if (isObj(r.reply.message) && isNum(r.reply.message.id)) chat.mine.add(r.reply.message.id);
        setText("");
        setStatus({ kind: "", text: "" });
        if (app.last && isNum(r.reply.last)) app.last.chat = { last: r.reply.last };
        try {
            await fetchChat();
            markSeen(chat.have);
        } catch {
            // the next poll fetches it
        }
        rerender();
    };

    const clear = async () => {
        if (!confirm("Clear the chat for everyone?")) return;
        const r = await send("/chat/clear", null);
        if (r.error !== undefined) {
            setStatus({ kind: "error", text: `Not cleared: ${r.error}` });
            return;
        }
        chat.messages = [];
        chat.have = 0;
        markSeen(0);
        if (app.last) app.last.chat = { last: 0 };
        rerender();
    };

    const point = async () => {
        if (!pointAt) return;
        const r = await send("/ui/command", { action: "locate", card: pointAt });
        if (r.error !== undefined) toast(`Not shown: ${r.error}`, true);
        else if (r.reply.delivered === 0) toast("The Quorvel computer has no page open to show it on", true);
        else toast("Shown on the Quorvel computer's screen");
    };

    const left = TEXT_MAX - Array.from(text).length;
    return (
        <div class="chat-body">
            <ol class="chat-list" id="chatList" ref={list} aria-live="polite" tabIndex={0}>
                {chat.messages.length === 0 && <li class="chat-empty">{chat.loading ? "Loading\u2026" : "No messages yet."}</li>}
                {chat.messages.map((m) => (
                    <li key={m.id} class={`chat-msg${m.host ? " from-host" : ""}`} data-id={m.id}>
                        <span class="chat-who">
                            <b>{m.from}</b>
                            {m.host && <span class="chat-tag">Host</span>}
                            <time>{time(m.ts)}</time>
                        </span>
                        <span class="chat-text">{m.text}</span>
                    </li>
                ))}
            </ol>
            <form
                class="chat-form"
                id="chatForm"
                onSubmit={(e) => {
                    e.preventDefault();
                    void sendNow();
                }}
            >
                <input
                    id="chatName"
                    class="chat-name"
                    aria-label="Your name"
                    placeholder={app.host ? "Host" : "Your name"}
                    maxLength={NAME_MAX}
                    value={name}
                    onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
                />
                <textarea
                    id="chatText"
                    aria-label="Message"
                    placeholder="Message"
                    rows={2}
                    maxLength={TEXT_MAX}
                    value={text}
                    data-autofocus=""
                    onInput={(e) => {
                        setText((e.currentTarget as HTMLTextAreaElement).value);
                        if (status.kind) setStatus({ kind: "", text: "" });
                    }}
                    onKeyDown={(e) => {
                        if (e.key === "Enter" && !e.shiftKey) {
                            e.preventDefault();
                            void sendNow();
                        }
                    }}
                />
                <button type="submit" class="btn-primary" id="chatSend" aria-disabled={busy ? "true" : "false"}>
                    Send
                </button>
            </form>
            <footer>
                <p class={`form-status${status.kind ? ` ${status.kind}` : ""}`} id="chatStatus" role="status">
                    {status.text || (left < 60 ? `${left} characters left` : "")}
                </p>
                {!app.host && app.cards.length > 0 && (
                    <span class="chat-point">
                        <select
                            id="pointSel"
                            aria-label="Card to show on the Quorvel computer"
                            value={pointAt}
                            onChange={(e) => setPointAt((e.currentTarget as HTMLSelectElement).value)}
                        >
                            <option value="">Point at a card{"\u2026"}</option>
                            {app.cards.map((c) => (
                                <option value={c.addr}>{c.label}</option>
                            ))}
                        </select>
                        <button
                            type="button"
                            class="btn"
                            id="pointBtn"
                            disabled={!pointAt}
                            onClick={() => void point()}
                            title="Highlight this card on the Quorvel computer's screen"
                        >
                            Show on host
                        </button>
                    </span>
                )}
                {app.host && (
                    <button type="button" class="btn" id="chatClear" onClick={() => void clear()}>
                        Clear chat
                    </button>
                )}
            </footer>
        </div>
    );
}

export function ChatDialog() {
    return (
        <Dialog id="chatDlg" class="small" open={app.dialog === "chat"} title="Chat" onClose={closeDialog}>
            <ChatBody />
        </Dialog>
    );
}

// ---------- commands for this screen (host computer only) ----------
let events: EventSource | null = null;

// Highlights a card: scrolled into view, outlined, and flashing for a moment.
function locate(addr: string): void {
    const model = app.byAddr.get(addr);
    const label = model?.label ?? addr;
    const el = Array.from(document.querySelectorAll<HTMLElement>(".card[data-addr]")).find((c) => c.dataset.addr === addr);
    if (!el) {
        toast(model ? `A phone points at ${label}, which is hidden or on another tab` : `A phone points at a card that is not here (${addr})`, true);
        return;
    }
    clearMark("located");
    clearMark("pointed");
    markCard(addr, "located", true);
    markCard(addr, "pointed", true);
    el.scrollIntoView({ block: "center", behavior: "smooth" });
    setTimeout(() => markCard(addr, "pointed", false), 4000);
    toast(`A phone points at ${label}`);
}

function runCommand(data: string): void {
    let c: unknown;
    try {
        c = JSON.parse(data);
    } catch {
        return;
    }
    if (!isObj(c)) return;
    const action = str(c.action);
    const card = str(c.card);
    if (action === "locate" && card) locate(card);
    else if (action === "timeline" && card) openTimeline(card);
    else if (action === "chat") openDialog("chat");
}

// Opens the command stream once; the browser reconnects by itself when the server restarts.
export function startCommandListener(): void {
    if (events || typeof EventSource === "undefined") return;
    events = new EventSource(apiUrl("/events"));
    events.onmessage = (ev: MessageEvent<string>) => runCommand(ev.data);
    events.onopen = () => document.documentElement.setAttribute("data-commands", "on");
}
