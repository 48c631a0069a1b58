// One channel as a compact strip, for boards of many channels: name, frequency, the RF and audio
// meters with peak, battery, what is wrong now and what was wrong until someone saw it, and the
// tape colour. The meter layer draws the levels, as on the full card.
import { type CardModel } from "../model";
import { acknowledge, type Held } from "../state";
import { Icon } from "./common";
import { openNotes } from "./annotate";
import { ChannelView } from "./channel_view";

export interface StripProps {
    m: CardModel;
    held: Held | null;
    heldSig: string;
    onTimeline: (addr: string) => void;
}

const clock = (t: number) => new Date(t * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });

// "for 3 s", "for 2 min": how long held trouble lasted (at least the one poll that saw it).
export function lasted(h: Held): string {
    const s = Math.max(1, Math.round((h.until ?? h.since) - h.since));
    return s < 120 ? `${s} s` : `${Math.round(s / 60)} min`;
}

// The held mark in words, for the mark itself and its tooltip.
export function heldText(h: Held): string {
    return `Was ${h.what.join(", ")} at ${clock(h.since)} for ${lasted(h)}`;
}

// The acknowledge button of a held mark: on every screen at once.
export function HeldMark({ addr, label, h }: { addr: string; label: string; h: Held }) {
    const text = heldText(h);
    return (
        <span class="held" title={`${text}: not yet acknowledged`}>
            <Icon name="clock" />
            <span class="held-txt">{text}</span>
            <button
                type="button"
                class="ack"
                aria-label={`Acknowledge: ${label} ${text}`}
                title="Seen: clear this mark on every screen (K; Shift+K for every channel)"
                onClick={(e) => {
                    e.stopPropagation();
                    acknowledge(addr);
                }}
            >
                <Icon name="check" />
            </button>
        </span>
    );
}

function MiniBar(props: { which: "rf" | "af"; label: string; cls: string; barRef: (el: HTMLElement | null) => void }) {
    return (
        <div class={`mblock s-${props.which}`} ref={props.barRef}>
            <span class="m-lab">{props.which === "rf" ? "RF" : "dBFS"}</span>
            <div class={props.cls} role="meter" aria-label={props.label} aria-valuemin={0} aria-valuemax={100}>
                <div class="fill" />
                <div class="cover" />
                {props.which === "af" && (
                    <div class="peak">
                        <i />
                    </div>
                )}
            </div>
            <span class={`m-val ${props.which}-val`}>
                <b />
                <span class="u" />
                {props.which === "rf" && <span class="sub" />}
            </span>
        </div>
    );
}

export class Strip extends ChannelView<StripProps> {
    override shouldComponentUpdate(next: StripProps): boolean {
        return next.m !== this.props.m || next.heldSig !== this.props.heldSig;
    }

    override render() {
        const { m, held } = this.props;
        const cls = `card strip kind-${m.kind}${m.online ? "" : " is-offline"}${m.trouble ? " is-alert" : ""}${
            held ? " is-held" : ""}`;
        const now = m.trouble ? m.troubleWords.join(", ") : "";
        const sub = `${m.model} · Ch ${m.ch} · ${m.ip}`;
        const id = `s-${m.addr.replace(/[^A-Za-z0-9]/g, "_")}`;
        return (
            <article ref={this.setEl} class={cls} data-addr={m.addr} tabIndex={-1} aria-labelledby={id}>
                <span class="tape" style={m.tape ? { background: m.tape } : undefined} />
                <div class="photo s-photo" aria-hidden="true" style={{ background: `hsl(${m.hue} 32% 30%)` }}>
                    <span class="ini">{m.initials}</span>
                    {m.photo && <img src={m.photo} alt="" loading="lazy" onError={(e) => ((e.currentTarget as HTMLImageElement).hidden = true)} />}
                </div>
                <div class="s-line">
                    <h2 class="s-name" id={id} title={`${m.label} \u2014 ${sub}`} onClick={() => openNotes(m.addr)}>
                        {m.label}
                    </h2>
                    <span class={`s-freq${m.freqKnown ? "" : " unknown"}`} title={`${m.mhz} MHz \u2014 ${sub}`}>
                        {m.mhz}
                    </span>
                    {m.bars !== null && (
                        <span
                            class={`s-batt${m.battLow ? " low" : ""}${m.online ? "" : " last"}`}
                            title={`${m.online ? "Battery" : "Battery when last seen"}: ${m.bars} of 5 bars`}
                        >
                            <Icon name="batt" />
                            {m.bars}
                        </span>
                    )}
                    <button type="button" class="c-btn s-tl" aria-label={`Timeline of ${m.label}`} title="Timeline" onClick={() => this.props.onTimeline(m.addr)}>
                        <Icon name="chart" />
                    </button>
                </div>
                <div class="s-line s-meters">
                    {now && (
                        <span class="s-now" title={m.online ? now : `${now}: ${m.seen}`}>
                            <Icon name={m.online ? "warn" : "off"} />
                            {m.online ? now : `${now} \u00b7 ${m.seen.replace(/^Last seen /, "seen ")}`}
                        </span>
                    )}
                    {!now && held && <HeldMark addr={m.addr} label={m.label} h={held} />}
                    {m.online && m.hasRf && <MiniBar which="rf" label="RF level" cls={`meter rf${m.rfLow ? " low" : ""}`} barRef={this.rfRef} />}
                    {m.online && m.iem && m.onAir && <span class="lamp on">ON AIR</span>}
                    {m.online && m.hasAf && <MiniBar which="af" label="Audio level" cls={`meter af${m.clip ? " clip" : ""}`} barRef={this.afRef} />}
                    {m.online && m.kind === "charger" && <span class="s-charge">{m.charge === null ? "Charger" : `${m.charge}% charged`}</span>}
                </div>
            </article>
        );
    }
}
