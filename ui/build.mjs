// Bundles each page (script and style) with esbuild and writes it into its HTML template, so
// that the server can serve it as one file with nothing else to fetch. QV_UI_MINIFY=0 leaves the
// script readable, for profiling; the committed pages are always built minified.
import * as esbuild from "esbuild";
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "..", "resources", "ui");
const PAGE_LIMIT = 400 * 1024;

const PAGES = [
    { entry: "src/main.tsx", template: "src/index.html", file: "index.html" },
    { entry: "src/scenes.tsx", template: "src/scenes.html", file: "scenes.html" },
];

async function bundle(entry) {
    const result = await esbuild.build({
        absWorkingDir: here,
        entryPoints: [entry],
        bundle: true,
        minify: process.env.QV_UI_MINIFY !== "0",
        format: "iife",
        target: ["chrome100", "safari15", "firefox115"],
        write: false,
        outdir: "out",
        charset: "utf8",
        legalComments: "none",
        logLevel: "warning",
    });
    const js = result.outputFiles.find((f) => f.path.endsWith(".js"));
    const css = result.outputFiles.find((f) => f.path.endsWith(".css"));
    return { js: js ? js.text : "", css: css ? css.text : "" };
}

mkdirSync(out, { recursive: true });
for (const page of PAGES) {
    const { js, css } = await bundle(page.entry);
    const template = readFileSync(join(here, page.template), "utf8");
    if (!template.includes("/*STYLE*/") || !template.includes("/*SCRIPT*/")) {
        throw new Error(`${page.template} lacks the /*STYLE*/ or /*SCRIPT*/ slot`);
    }
    // Inside <script> and <style> the only text that can end the element early is "</".
    const html = template
        .replace("/*STYLE*/", () => css.replace(/<\/(style)/gi, "<\\/$1").trim())
        .replace("/*SCRIPT*/", () => js.replace(/<\/(script)/gi, "<\\/$1").trim());
    const size = Buffer.byteLength(html);
    // The limit is for the shipped (minified) page; a readable build for profiling is larger.
    if (process.env.QV_UI_MINIFY !== "0" && size > PAGE_LIMIT) throw new Error(`${page.file} is ${size} bytes, over ${PAGE_LIMIT}`);
    // Written every time, so that a build system that compares times sees it as new.
    writeFileSync(join(out, page.file), html);
    console.log(`resources/ui/${page.file}  ${(size / 1024).toFixed(1)} KB`);
}
