// A small Markdown reader for the documents the server hands out: headings, paragraphs, lists,
// tables and code. The text is escaped first, so nothing in a document becomes markup of its own.
import { escHtml } from "./util";

function inline(text: string): string {
    return text
        .replace(/`([^`]+)`/g, "<code>$1</code>")
        .replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>")
        .replace(/(^|[\s(])\*([^*\s][^*]*)\*/g, "$1<em>$2</em>")
        .replace(/\[([^\]]+)\]\(([^)\s]+)\)/g, "$1");
}

export function renderDoc(md: string): string {
    const lines = escHtml(md.replace(/\r\n?/g, "\n")).split("\n");
    const out: string[] = [];
    let para: string[] = [];
    let list: { tag: "ul" | "ol"; items: string[] } | null = null;
    let code: string[] | null = null;
    let table: string[] | null = null;
    let indented: string[] | null = null;
    const flushPara = () => {
        if (para.length) out.push(`<p>${inline(para.join(" "))}</p>`);
        para = [];
    };
    const flushList = () => {
        if (list) out.push(`<${list.tag}>${list.items.map((i) => `<li>${inline(i)}</li>`).join("")}</${list.tag}>`);
        list = null;
    };
    const cells = (row: string) =>
        row.trim().replace(/^\|/, "").replace(/\|$/, "").split("|").map((c) => inline(c.trim()));
    const flushTable = () => {
        if (!table) return;
        const rows = table.filter((r) => !/^\s*\|?\s*:?-{3,}/.test(r));
        const head = cells(rows.shift() ?? "");
        out.push(
            `<div class="tbl"><table><thead><tr>${head.map((c) => `<th>${c}</th>`).join("")}</tr></thead><tbody>` +
                rows.map((r) => `<tr>${cells(r).map((c) => `<td>${c}</td>`).join("")}</tr>`).join("") +
                "</tbody></table></div>",
        );
        table = null;
    };
    const flushIndented = () => {
        if (indented) out.push(`<pre><code>${indented.join("\n")}</code></pre>`);
        indented = null;
    };
    for (const line of lines) {
        if (code === null && /^\s*\|/.test(line)) {
            flushPara();
            flushList();
            flushIndented();
            (table ??= []).push(line);
            continue;
        }
        flushTable();
        if (code === null && !list && /^ {4}\S/.test(line) && !para.length) {
            (indented ??= []).push(line.slice(4));
            continue;
        }
        flushIndented();
        if (code !== null) {
            if (/^```/.test(line)) {
                out.push(`<pre><code>${code.join("\n")}</code></pre>`);
                code = null;
            } else code.push(line);
            continue;
        }
        if (/^```/.test(line)) {
            flushPara();
            flushList();
            code = [];
            continue;
        }
        let m: RegExpExecArray | null;
        if ((m = /^(#{1,4})\s+(.*)$/.exec(line))) {
            flushPara();
            flushList();
            const n = Math.min(3, m[1]!.length);
            out.push(`<h${n}>${inline(m[2]!)}</h${n}>`);
            continue;
        }
        if ((m = /^\s*[-*]\s+(.*)$/.exec(line))) {
            flushPara();
            if (!list || list.tag !== "ul") {
                flushList();
                list = { tag: "ul", items: [] };
            }
            list.items.push(m[1]!);
            continue;
        }
        if ((m = /^\s*\d+[.)]\s+(.*)$/.exec(line))) {
            flushPara();
            if (!list || list.tag !== "ol") {
                flushList();
                list = { tag: "ol", items: [] };
            }
            list.items.push(m[1]!);
            continue;
        }
        if (!line.trim()) {
            flushPara();
            flushList();
            continue;
        }
        if (list && /^\s{2,}\S/.test(line)) {
            const l: { items: string[] } = list;
            l.items[l.items.length - 1] += ` ${line.trim()}`;
            continue;
        }
        flushList();
        para.push(line.trim());
    }
    if (code !== null) out.push(`<pre><code>${(code as string[]).join("\n")}</code></pre>`);
    flushTable();
    flushIndented();
    flushPara();
    flushList();
    return out.join("\n");
}
