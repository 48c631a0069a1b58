// One channel card. It renders only when its model changes (a new object means something drawn
// changed), and then only the parts whose text changed; the level bars inside are handed to the
// meter layer, which draws them itself.
import { Component, type VNode } from "preact";
import { useEffect, useState } from "preact/hooks";
import { FLAG_SHORT, FLAG_WORDS, type CardModel } from "../model";
import { IDENTIFY_S, flashEnd, identify, openSuggest, type Held } from "../state";
import { Icon } from "./common";
import { HeldMark } from "./strip";
import { ChannelView } from "./channel_view";
import { openNotes } from "./annotate";

const FLAG_ICONS: Record<string, string> = { rf: "rf", clip: "clip", batt: "batt", rfint: "rfint", tv: "tv" };

export interface CardProps {
    m: CardModel;
    // trouble that ended but is not yet acknowledged, and its text (renders when it changes)
    held: Held | null;
    heldSig: string;
    movable: boolean;
    onGrip: (addr: string, ev: PointerEvent) => void;
    onGripKey: (addr: string, ev: KeyboardEvent) => void;
    onHide: (addr: string) => void;
    onTimeline: (addr: string) => void;
}

const safeId = (addr: string) => `n-${addr.replace(/[^A-Za-z0-9]/g, "_")}`;

// One part of a card: drawn again only when the text that describes it changes.
class Part extends Component<{ sig: string; draw: () => VNode | null }> {
    override shouldComponentUpdate(next: { sig: string }): boolean {
        return next.sig !== this.props.sig;
    }
    override render() {
        return this.props.draw();
    }
}

export class Card extends ChannelView<CardProps> {
    private head = () => this.drawHead();
    private freq = () => <FreqText m={this.props.m} />;
    private tv = () => (this.props.m.tv ? <TvTag tv={this.props.m.tv} /> : null);
    private meters = () =>
        this.props.m.kind === "charger" ? <Charge m={this.props.m} /> : <Meters m={this.props.m} rfRef={this.rfRef} afRef={this.afRef} />;
    private bars = () => <BattBars m={this.props.m} />;
    private flags = () => <Flags m={this.props.m} />;

    override shouldComponentUpdate(next: CardProps): boolean {
        return next.m !== this.props.m || next.movable !== this.props.movable || next.heldSig !== this.props.heldSig;
    }

    override render() {
        const { m, movable } = this.props;
        const cls = `card kind-${m.kind}${m.online ? "" : " is-offline"}${m.trouble ? " is-alert" : ""}${
            this.props.held ? " is-held" : ""}`;
        const p = m.parts;
        return (
            <article ref={this.setEl} class={cls} data-addr={m.addr} tabIndex={-1} aria-labelledby={safeId(m.addr)}>
                <span class="tape" style={m.tape ? { background: m.tape } : undefined} />
                <Part sig={`${p.head}|${movable}`} draw={this.head} />
                <div class="c-freq">
                    <Part sig={p.freq} draw={this.freq} />
                    <span class={`badge${m.online ? "" : " offline"}`}>
                        {!m.online && (
                            <>
                                <Icon name="off" />
                                OFFLINE
                            </>
                        )}
                    </span>
                    {m.online && (
                        <span class="extras dim">
                            <Part sig={m.tv ?? ""} draw={this.tv} />
                            {m.quality &&
                                (m.quality.percent ? (
                                    <span class="tag q-tag">
                                        LQ <b />
                                    </span>
                                ) : (
                                    <span class="tag q-tag">
                                        Q
                                        <span class="pips" aria-hidden="true">
                                            <i />
                                            <i />
                                            <i />
                                            <i />
                                            <i />
                                        </span>
                                    </span>
                                ))}
                            {m.antenna !== null && (
                                <span class="tag ant-tag">
                                    <Icon name="warn" />
                                    <span class="xx">ANT XX</span>
                                    <span class="ant" aria-hidden="true">
                                        <i>A</i>
                                        <i>B</i>
                                    </span>
                                </span>
                            )}
                        </span>
                    )}
                </div>
                <Part sig={p.meters} draw={this.meters} />
                <div class="c-batt">
                    <span class="m-lab dim" aria-hidden="true">
                        {m.online ? "Batt" : "Batt when last seen"}
                    </span>
                    <Part sig={p.bars} draw={this.bars} />
                    <span class="batt-time dim" />
                    {m.bars !== null && m.battLow && (
                        <span class="batt-word">
                            <Icon name="batt" />
                            LOW
                        </span>
                    )}
                </div>
                <div class="c-foot">
                    {this.props.held && <HeldMark addr={m.addr} label={m.label} h={this.props.held} />}
                    <Part sig={p.flags} draw={this.flags} />
                    {(m.group || m.console !== null) && (
                        <span class="c-tags dim">
                            {m.group && <span class="tag grp-tag">{m.group}</span>}
                            {m.console !== null && (
                                <span class="tag con-tag">
                                    Console <b>{m.console}</b>
                                </span>
                            )}
                        </span>
                    )}
                    <IdentifyButton addr={m.addr} label={m.label} />
                </div>
            </article>
        );
    }

    private drawHead() {
        const { m, movable } = this.props;
        const nameId = safeId(m.addr);
        return (
                <div class={`c-head${m.lc ? ` lc-${m.lc}` : ""}`}>
                    <div class="photo-box" onClick={() => openNotes(m.addr)}>
                        <div class="photo dim" aria-hidden="true" style={{ background: `hsl(${m.hue} 32% 30%)` }}>
                            <span class="ini">{m.initials}</span>
                            {m.photo && (
                                <img
                                    src={m.photo}
                                    alt=""
                                    class={m.photoPos ? "framed" : undefined}
                                    style={fitStyle(m.photoPos)}
                                    onError={(e) => ((e.currentTarget as HTMLImageElement).hidden = true)}
                                />
                            )}
                        </div>
                        {m.lc && (
                            <span class="lc-badge" aria-hidden="true">
                                <Icon name={m.lc === "pass" ? "check" : "wait"} />
                            </span>
                        )}
                    </div>
                    <div class="c-title">
                        <h2 class="c-name" id={nameId} title={`${m.label} \u2014 click to edit`} onClick={() => openNotes(m.addr)}>
                            {m.label}
                        </h2>
                        {m.lc ? (
                            <div class={`c-sub lc-note ${m.lc}`}>
                                {m.lc === "pass" ? "Line check passed" : "Waiting for line check"}
                            </div>
                        ) : (
                            <div class="c-sub dim">
                                <span class="ch">Ch {m.ch}</span>
                                <span class="sep">·</span>
                                <span class="model">{m.model}</span>
                                <span class="sep">·</span>
                                <span class="ip">{m.ip}</span>
                            </div>
                        )}
                    </div>
                    <div class="c-act">
                        {movable && (
                            <button
                                type="button"
                                class="c-btn grip"
                                aria-label={`Move ${m.label}`}
                                title="Drag to move (or focus and use the arrow keys)"
                                onPointerDown={(e) => this.props.onGrip(m.addr, e as unknown as PointerEvent)}
                                onKeyDown={(e) => this.props.onGripKey(m.addr, e as unknown as KeyboardEvent)}
                            >
                                <Icon name="grip" />
                            </button>
                        )}
                        <button
                            type="button"
                            class="c-btn notes"
                            aria-label={`Edit ${m.label}`}
                            aria-haspopup="dialog"
                            title="Name, tape colour, group, console channel, photo"
                            onClick={() => openNotes(m.addr)}
                        >
                            <svg class="i" aria-hidden="true" viewBox="0 0 24 24">
                                <path d="M4 20h4L19 9l-4-4L4 16v4zM14 6l4 4" fill="none" stroke="currentColor" stroke-width="2" stroke-linejoin="round" />
                            </svg>
                        </button>
                        <button
                            type="button"
                            class="c-btn timeline"
                            aria-label={`Timeline of ${m.label}`}
                            aria-haspopup="dialog"
                            title="Timeline: RF, audio and battery over time (T)"
                            onClick={() => this.props.onTimeline(m.addr)}
                        >
                            <Icon name="chart" />
                        </button>
                        {m.freqKnown && m.kind !== "charger" && (
                            <button
                                type="button"
                                class="c-btn suggest"
                                aria-label={`Suggest a frequency for ${m.label}`}
                                aria-haspopup="dialog"
                                title="Suggest a clear frequency"
                                onClick={() => openSuggest(m.addr)}
                            >
                                <Icon name="sliders" />
                            </button>
                        )}
                        <button
                            type="button"
                            class="c-btn hide"
                            aria-label={`Hide ${m.label}`}
                            title="Hide this card (View, Hidden cards brings it back)"
                            onClick={() => this.props.onHide(m.addr)}
                        >
                            <Icon name="eyeoff" />
                        </button>
                    </div>
                </div>
        );
    }
}

// Places a photo so that its face box fills the round tile (see faceFit).
function fitStyle(pos: string): Record<string, string> | undefined {
    const p = pos.split(" ");
    if (p.length !== 4) return undefined;
    return { inset: "auto", left: p[0]!, top: p[1]!, width: p[2]!, height: p[3]! };
}

// Flashes the unit's lights so that someone at the rack can find it; lit while the unit flashes.
function IdentifyButton({ addr, label }: { addr: string; label: string }) {
    const [busy, setBusy] = useState(false);
    const [until, setUntil] = useState(() => flashEnd(addr));
    const lit = until > performance.now();
    useEffect(() => {
        const left = until - performance.now();
        if (left <= 0) return;
        const timer = setTimeout(() => setUntil(0), left);
        return () => clearTimeout(timer);
    }, [until]);
    return (
        <button
            type="button"
            class={`c-ident${lit ? " on" : ""}`}
            aria-label={`Identify ${label}`}
            aria-disabled={busy ? "true" : undefined}
            title={`Identify: the unit flashes its lights for ${IDENTIFY_S} s, to find it in the rack`}
            onClick={async () => {
                if (busy) return;
                setBusy(true);
                const ok = await identify(addr);
                setBusy(false);
                if (ok) setUntil(flashEnd(addr));
            }}
        >
            <Icon name="flash" />
            <span>{lit ? "Flashing" : "Identify"}</span>
        </button>
    );
}

function FreqText({ m }: { m: CardModel }) {
    return (
        <span class={`freq dim${m.freqKnown ? "" : " unknown"}`}>
            {m.mhz}
            <small>MHz</small>
        </span>
    );
}

function TvTag({ tv }: { tv: string }) {
    return (
        <span class="tag tv-tag warn-tag">
            <Icon name="warn" />
            {tv}
        </span>
    );
}



function Flags({ m }: { m: CardModel }) {
    return m.online ? (
        <div class={`flags${m.flags.length > 2 ? " many" : ""}`} aria-live="polite">
            {m.flags.map((f) => {
                const word = FLAG_WORDS[f] ?? f;
                const short = m.flags.length > 2 ? (FLAG_SHORT[f] ?? word) : word;
                return (
                    <span class="flag" data-flag={f} key={f} title={word} aria-label={short === word ? undefined : word}>
                        <Icon name={FLAG_ICONS[f] ?? "warn"} />
                        {short}
                    </span>
                );
            })}
        </div>
    ) : (
        <div class="seen">
            <Icon name="clock" />
            {m.seen}
        </div>
    );
}

function Bar(props: { which: "rf" | "af"; label: string; cls: string; barRef: (el: HTMLElement | null) => void }) {
    const rf = props.which === "rf";
    return (
        <div class={`mblock ${props.which}-row`} ref={props.barRef}>
            <div class="m-top">
                <span class="m-lab">{rf ? "RF" : "Audio"}</span>
                <span class={`m-val ${props.which}-val`}>
                    <b />
                    <span class="u" />
                    {rf && <span class="sub" />}
                </span>
            </div>
            <div class={props.cls} role="meter" aria-label={props.label} aria-valuemin={0} aria-valuemax={100}>
                <div class="fill" />
                <div class="cover" />
                <div class="ticks" />
                {!rf && (
                    <div class="peak">
                        <i />
                    </div>
                )}
            </div>
        </div>
    );
}

function Meters(props: { m: CardModel; rfRef: (el: HTMLElement | null) => void; afRef: (el: HTMLElement | null) => void }) {
    const { m } = props;
    return (
        <div class="meters dim">
            {m.iem ? <Lamp m={m} /> : <Bar which="rf" label="RF level" cls={`meter rf${m.rfLow ? " low" : ""}`} barRef={props.rfRef} />}
            {m.hasAf ? (
                <Bar which="af" label="Audio level" cls={`meter af${m.clip ? " clip" : ""}`} barRef={props.afRef} />
            ) : (
                <div class="mblock noaf-row">
                    <span class="tx-note">In-ear transmitter</span>
                </div>
            )}
        </div>
    );
}

function Lamp({ m }: { m: CardModel }) {
    let lamp;
    if (!m.online) lamp = <span class="lamp unknown">OFF AIR</span>;
    else if (m.onAir === true)
        lamp = (
            <span class="lamp on">
                <span class="dot" />
                ON AIR
            </span>
        );
    else if (m.onAir === false)
        lamp = (
            <span class="lamp muted">
                <Icon name="mute" />
                RF MUTED
            </span>
        );
    else lamp = <span class="lamp unknown">TX STATE ?</span>;
    const pow = /^([\d.]+)\s*(\S*)$/.exec(m.txPower);
    return (
        <div class="mblock tx-row">
            {lamp}
            <span class="tx-pow">
                {pow ? (
                    <>
                        TX <b>{pow[1]}</b>
                        {pow[2] ? ` ${pow[2]}` : ""}
                    </>
                ) : m.txPower ? (
                    `TX ${m.txPower}`
                ) : (
                    ""
                )}
            </span>
        </div>
    );
}

function Charge({ m }: { m: CardModel }) {
    const pct = m.charge;
    return (
        <div class="meters dim">
            <div class="mblock charge-row">
                <div class="m-top">
                    <span class="m-lab">Charge</span>
                    <span class="m-val">{pct === null ? "\u2014" : `${pct}%`}</span>
                </div>
                <div
                    class="meter charge"
                    role="meter"
                    aria-label="Charge"
                    aria-valuemin={0}
                    aria-valuemax={100}
                    aria-valuenow={pct ?? 0}
                    aria-valuetext={pct === null ? "unknown" : `${pct} percent`}
                >
                    <div class="fill" />
                    <div class="cover" style={{ transform: `scaleX(${(1 - (pct ?? 0) / 100).toFixed(3)})` }} />
                    <div class="ticks" />
                </div>
            </div>
            <div class="mblock noaf-row">
                <span class="tx-note">{m.chargeStatus || "Charger bay"}</span>
            </div>
        </div>
    );
}

function BattBars({ m }: { m: CardModel }) {
    const bars = m.bars;
    // A unit that does not report a battery shows no gauge: an empty one reads as a flat pack.
    if (bars === null) return null;
    const na = false;
    return (
        <span
            class={`batt dim${na ? " na" : ""}${!na && m.battLow ? " low" : ""}`}
            role="meter"
            aria-label="Battery bars"
            aria-valuemin={0}
            aria-valuemax={5}
            aria-valuenow={bars ?? 0}
            aria-valuetext={na ? "not available" : `${bars} of 5 bars`}
        >
            {[0, 1, 2, 3, 4].map((i) => (
                <i class={!na && i < bars ? "on" : undefined} />
            ))}
        </span>
    );
}

