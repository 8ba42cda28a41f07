/*
 * Holds the landing page's stylesheet and two scripts as raw string literals and hands them out as
 * views that stay valid for the whole run. Each script runs in its own function scope, so they
 * share no variables and meet the page through selectors, element ids and data attributes, which
 * the HTML has to match. The background script paints a canvas; the behaviour script runs the copy
 * buttons, a profile lookup and the polled statistics. The stylesheet depends on both, since the
 * scripts set the classes `ready`, `off`, `slot` and `reel` that its rules act on.
 */
#include "landing/page_assets.h"

namespace kavro {

namespace {

// The canvas starts at zero opacity over the body's gradient, so the gradient is what shows when
// WebGL is missing and the script never adds `ready`. The 1.15em height of a slot and of a reel's
// children must equal the step by which the behaviour script moves a reel: digit 7 shifts it by
// -8.05em, which brings the eighth child into the slot. The `img[hidden]` rule is needed because
// `display:block` just before it would override the browser's own hiding. The raw literal lets
// `\00b7` reach the browser with its backslash; the text must not contain the closing delimiter.
constexpr std::string_view kStylesheet = R"CSS(
:root{color-scheme:dark}
*{box-sizing:border-box}
html,body{margin:0;min-height:100%}
body{min-height:100vh;background:linear-gradient(180deg,#3f1a6a 0%,#5a24ad 45%,#7b3bd2 100%) fixed;color:#fff;font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;-webkit-font-smoothing:antialiased}
code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,"Liberation Mono",monospace}
.silk{position:fixed;inset:0;width:100%;height:100%;pointer-events:none;opacity:0;transition:opacity .8s ease;z-index:0}
.silk.ready{opacity:1}
.page{position:relative;z-index:1;min-height:100vh;display:flex;flex-direction:column;align-items:center;padding:max(24px,env(safe-area-inset-top)) 20px max(16px,env(safe-area-inset-bottom))}
.hero{flex:1;display:flex;flex-direction:column;align-items:center;justify-content:center;text-align:center;width:100%;max-width:900px;gap:18px;padding:40px 0}
.icon{width:72px;height:72px;border-radius:18px;box-shadow:0 8px 30px rgba(20,0,40,.45)}
h1{margin:0;font-size:clamp(2.6rem,9vw,5.6rem);line-height:1.02;font-weight:800;letter-spacing:-.03em;overflow-wrap:anywhere;word-break:break-word;text-shadow:0 4px 40px rgba(30,0,60,.5)}
.lead{margin:0;max-width:34em;font-size:1.15rem;line-height:1.5;color:rgba(255,255,255,.82)}
.glass{background:rgba(255,255,255,.08);border:1px solid rgba(255,255,255,.16);backdrop-filter:blur(14px) saturate(140%);-webkit-backdrop-filter:blur(14px) saturate(140%)}
.addr{display:flex;align-items:center;gap:10px;padding:7px 7px 7px 18px;border-radius:999px;max-width:100%}
.addr code{font-size:.98rem;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.copy{font:inherit;font-size:.85rem;font-weight:600;color:#3f1a6a;background:#fff;border:0;border-radius:999px;padding:7px 14px;cursor:pointer;transition:transform .15s ease,opacity .2s ease}
.copy:hover{transform:translateY(-1px)}
.copy:active{transform:translateY(1px)}
.status{display:flex;align-items:center;gap:8px;font-size:.92rem;color:rgba(255,255,255,.85)}
.dot{width:9px;height:9px;border-radius:50%;background:#7cf5c0;animation:breathe 2.8s ease-in-out infinite}
.status.off .dot{background:#fcd36a;animation:none}
#since:not(:empty)::before{content:"\00b7";margin-right:8px}
@keyframes breathe{0%,100%{box-shadow:0 0 0 0 rgba(124,245,192,.55);opacity:1}50%{box-shadow:0 0 0 7px rgba(124,245,192,0);opacity:.7}}
.stats{display:grid;grid-template-columns:repeat(4,minmax(0,1fr));width:100%;max-width:720px;border-radius:22px;margin-top:6px}
.stat{display:flex;flex-direction:column;align-items:center;gap:4px;padding:18px 10px}
.stat+.stat{border-left:1px solid rgba(255,255,255,.12)}
.v{font-size:1.9rem;font-weight:700;font-variant-numeric:tabular-nums;line-height:1.15;display:inline-flex;align-items:baseline;gap:3px}
.v small{font-size:.9rem;font-weight:600;color:rgba(255,255,255,.7)}
.roll{display:inline-flex}
.slot,.ch{display:inline-block;height:1.15em;line-height:1.15em}
.slot{overflow:hidden;vertical-align:bottom}
.reel{display:flex;flex-direction:column;transition:transform 1.1s cubic-bezier(.2,.8,.2,1)}
.reel>span{height:1.15em;line-height:1.15em}
.k{font-size:.78rem;text-transform:uppercase;letter-spacing:.12em;color:rgba(255,255,255,.66)}
@media (max-width:600px){.stats{grid-template-columns:repeat(2,minmax(0,1fr))}.stat:nth-child(3){border-left:0}.stat:nth-child(n+3){border-top:1px solid rgba(255,255,255,.12)}}
.op{display:inline-flex;align-items:center;gap:12px;padding:7px 18px 7px 7px;border-radius:999px;color:#fff;text-decoration:none;transition:transform .2s ease,background .2s ease}
.op:hover{transform:translateY(-2px);background:rgba(255,255,255,.14)}
.avatar{width:38px;height:38px;border-radius:50%;overflow:hidden;flex:none;background:linear-gradient(135deg,#c9a4ff,#5a24ad)}
.avatar img{width:100%;height:100%;object-fit:cover;display:block}
.avatar img[hidden]{display:none}
.op-text{display:flex;flex-direction:column;align-items:flex-start;line-height:1.2}
.op-label{font-size:.72rem;text-transform:uppercase;letter-spacing:.12em;color:rgba(255,255,255,.65)}
.op-name{font-weight:600}
footer{font-size:.85rem;color:rgba(255,255,255,.7);padding:14px 0;text-align:center}
footer a{color:#fff;text-decoration:none;font-weight:600}
footer a:hover{text-decoration:underline}
.sep{margin:0 8px}
@media (prefers-reduced-motion:reduce){.dot{animation:none}.reel,.copy,.op{transition:none}}
)CSS";

// One full-screen triangle; the fragment shader paints the silk.
constexpr std::string_view kBackground = R"JS(
(() => {
  'use strict';
  const canvas = document.querySelector('canvas.silk');
  if (!canvas) return;
  let gl = null;
  try { gl = canvas.getContext('webgl', {antialias: false, alpha: false}); } catch (e) { gl = null; }
  if (!gl) return;
  const vertex = 'attribute vec2 p;void main(){gl_Position=vec4(p,0.,1.);}';
  const fragment = `precision mediump float;
uniform vec2 res;uniform float t;uniform vec2 ptr;uniform float pres;
const vec3 DEEP=vec3(.27,.04,.60);const vec3 MID=vec3(.49,.21,.81);
const vec3 LIGHT=vec3(.72,.44,.98);const vec3 GLINT=vec3(1.,.93,1.);
float hash(vec2 q){return fract(sin(dot(q,vec2(127.1,311.7)))*43758.5453);}
void main(){
  vec2 uv=gl_FragCoord.xy/res;
  vec2 q=(gl_FragCoord.xy-.5*res)/res.y;
  float w=sin(q.x*3.+t*.25)*.5+sin(q.x*5.3-t*.17+q.y*2.)*.25+sin(q.y*4.-t*.11)*.25;
  float m=clamp((1.-uv.y)*.9+w*.18,0.,1.);
  vec3 c=mix(DEEP,MID,smoothstep(0.,.55,m));
  c=mix(c,LIGHT,smoothstep(.5,1.,m)*.7);
  for(int i=0;i<4;i++){
    float f=float(i);
    float y=sin(q.x*(1.6+f*.4)+t*(.2+f*.05)+f*1.7)*.22+(f-1.5)*.18;
    float d=abs(q.y-y);
    c+=GLINT*(.0025/(d+.004))*.08;
    float s=hash(vec2(floor(q.x*40.),f)+floor(t*.5));
    c+=GLINT*step(.985,s)*(.5+.5*sin(t*6.+s*40.))*smoothstep(.03,0.,d)*.6;
  }
  vec2 pp=(ptr-.5*res)/res.y;
  c+=LIGHT*exp(-dot(q-pp,q-pp)*6.)*pres*.25;
  c*=1.-.28*exp(-pow((uv.y-.6)*3.,2.)-pow(q.x*1.4,2.));
  c*=mix(1.,.72,smoothstep(.5,1.,uv.y));
  gl_FragColor=vec4(c,1.);
}`;
  const shader = (type, src) => {
    const s = gl.createShader(type);
    gl.shaderSource(s, src);
    gl.compileShader(s);
    return gl.getShaderParameter(s, gl.COMPILE_STATUS) ? s : null;
  };
  const vs = shader(gl.VERTEX_SHADER, vertex), fs = shader(gl.FRAGMENT_SHADER, fragment);
  if (!vs || !fs) return;
  const prog = gl.createProgram();
  gl.attachShader(prog, vs);
  gl.attachShader(prog, fs);
  gl.linkProgram(prog);
  if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) return;
  gl.useProgram(prog);
  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
  const at = gl.getAttribLocation(prog, 'p');
  gl.enableVertexAttribArray(at);
  gl.vertexAttribPointer(at, 2, gl.FLOAT, false, 0, 0);
  const uRes = gl.getUniformLocation(prog, 'res'), uT = gl.getUniformLocation(prog, 't');
  const uPtr = gl.getUniformLocation(prog, 'ptr'), uPres = gl.getUniformLocation(prog, 'pres');
  const reduce = matchMedia('(prefers-reduced-motion: reduce)');
  let w = 0, h = 0;
  const resize = () => {
    const nw = Math.max(1, canvas.clientWidth | 0), nh = Math.max(1, canvas.clientHeight | 0);
    if (nw === w && nh === h) return;
    w = nw; h = nh;
    canvas.width = w; canvas.height = h;  // one device pixel per CSS pixel
    gl.viewport(0, 0, w, h);
  };
  let px = innerWidth / 2, py = innerHeight / 2, tx = px, ty = py, pres = 0, goal = 0, raf = 0;
  const start = performance.now();
  const settled = () => Math.abs(tx - px) < 0.5 && Math.abs(ty - py) < 0.5 && Math.abs(goal - pres) < 0.002;
  const frame = (now) => {
    raf = 0;
    if (document.hidden) return;
    resize();
    px += (tx - px) * 0.08;
    py += (ty - py) * 0.08;
    pres += (goal - pres) * 0.05;
    gl.uniform2f(uRes, w, h);
    gl.uniform1f(uT, reduce.matches ? 20 : (now - start) / 1000);
    gl.uniform2f(uPtr, px, h - py);
    gl.uniform1f(uPres, pres);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    if (!reduce.matches || !settled()) schedule();
  };
  const schedule = () => { if (!raf && !document.hidden) raf = requestAnimationFrame(frame); };
  const point = (e) => {
    tx = e.clientX; ty = e.clientY;
    goal = e.pointerType === 'mouse' ? 1 : 0.6;
    schedule();
  };
  addEventListener('pointermove', point, {passive: true});
  addEventListener('pointerdown', point, {passive: true});
  document.addEventListener('pointerout', (e) => { if (!e.relatedTarget) { goal = 0; schedule(); } });
  document.addEventListener('visibilitychange', schedule);
  if (typeof ResizeObserver === 'function') new ResizeObserver(schedule).observe(canvas);
  else addEventListener('resize', schedule);
  schedule();
  canvas.classList.add('ready');
})();
)JS";

// In `ask`, the timer is set before the socket is made, because `finish` reads it and a bad URL
// calls `finish` at once. Closing the socket fires `onclose`, which calls `finish` again, so
// `done` lets the promise settle once. After 4 seconds it resolves with the newest matching event
// so far, or null. `profile` asks the relays one after another, so three silent ones take about 12
// seconds, and stops at the first whose content parses, even if that has no name. The picture must
// be an https URL and stays hidden until loaded, leaving the avatar's gradient in view; its
// listener is attached before `src` is set.
constexpr std::string_view kBehaviour = R"JS(
(() => {
  'use strict';
  const reduced = matchMedia('(prefers-reduced-motion: reduce)');
  const byId = (id) => document.getElementById(id);

  for (const button of document.querySelectorAll('button.copy')) {
    let timer = 0;
    button.addEventListener('click', async () => {
      const text = button.dataset.copy || '';
      let copied = false;
      try {
        await navigator.clipboard.writeText(text);
        copied = true;
      } catch (e) { copied = false; }
      if (!copied) {
        const area = document.createElement('textarea');
        area.value = text;
        area.setAttribute('readonly', '');
        area.style.position = 'fixed';
        area.style.opacity = '0';
        document.body.appendChild(area);
        area.select();
        try { document.execCommand('copy'); } catch (e) { /* nothing more to try */ }
        area.remove();
      }
      button.textContent = 'Copied';
      clearTimeout(timer);
      timer = setTimeout(() => { button.textContent = 'Copy'; }, 1600);
    });
  }

  // The newest profile event of `pubkey` one relay gives, or null.
  const ask = (url, pubkey) => new Promise((resolve) => {
    let best = null, done = false, ws = null;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      try { if (ws) ws.close(); } catch (e) { /* already closed */ }
      resolve(best);
    };
    const timer = setTimeout(finish, 4000);
    try { ws = new WebSocket(url); } catch (e) { finish(); return; }
    ws.onopen = () => ws.send(JSON.stringify(['REQ', 'p', {kinds: [0], authors: [pubkey], limit: 1}]));
    ws.onmessage = (m) => {
      let msg;
      try { msg = JSON.parse(m.data); } catch (e) { return; }
      if (!Array.isArray(msg) || msg[1] !== 'p') return;
      if (msg[0] === 'EVENT') {
        const ev = msg[2];
        if (ev && ev.kind === 0 && ev.pubkey === pubkey && typeof ev.created_at === 'number' &&
            (!best || ev.created_at > best.created_at)) best = ev;
      } else if (msg[0] === 'EOSE' || msg[0] === 'CLOSED') {
        finish();
      }
    };
    ws.onerror = finish;
    ws.onclose = finish;
  });

  const profile = async (op) => {
    const pubkey = op.dataset.pubkey;
    let relays;
    try { relays = JSON.parse(op.dataset.relays); } catch (e) { return; }
    if (!Array.isArray(relays)) return;
    for (const url of relays) {
      if (typeof url !== 'string') continue;
      const ev = await ask(url, pubkey);
      if (!ev || typeof ev.content !== 'string') continue;
      let meta;
      try { meta = JSON.parse(ev.content); } catch (e) { continue; }
      const m = meta && typeof meta === 'object' ? meta : {};
      const name = [m.display_name, m.name].find((v) => typeof v === 'string' && v.trim() !== '');
      if (name !== undefined) op.querySelector('.op-name').textContent = name.trim();
      if (typeof m.picture === 'string' && /^https:\/\//i.test(m.picture)) {
        const img = op.querySelector('.avatar img');
        img.addEventListener('load', () => { img.hidden = false; }, {once: true});
        img.src = m.picture;
      }
      return;
    }
  };
  const op = byId('op');
  if (op) profile(op);

  const grouped = (n) => Math.round(n).toLocaleString('en-US');
  const short = (n) => {
    if (n >= 1e9) return (n / 1e9).toFixed(2) + 'B';
    if (n >= 1e6) return (n / 1e6).toFixed(1) + 'M';
    if (n >= 1e5) return Math.round(n / 1e3) + 'K';
    return grouped(n);
  };
  const millis = (x) => (x >= 100 ? String(Math.round(x)) : x >= 10 ? x.toFixed(1) : x.toFixed(2));
  const uptime = (s) => {
    const d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600), m = Math.floor((s % 3600) / 60);
    if (d > 0) return 'up ' + d + 'd ' + h + 'h';
    if (h > 0) return 'up ' + h + 'h ' + m + 'm';
    return 'up ' + m + 'm';
  };

  const isDigit = (c) => c >= '0' && c <= '9';
  const shape = (text) => text.replace(/[0-9]/g, '0');
  const turn = (reel, digit, delay) => {
    reel.style.transitionDelay = delay + 'ms';
    reel.style.transform = 'translateY(' + (-1.15 * digit) + 'em)';
  };
  const slot = (digit) => {
    const s = document.createElement('span');
    s.className = 'slot';
    s.setAttribute('aria-hidden', 'true');
    const reel = document.createElement('span');
    reel.className = 'reel';
    for (let i = 0; i < 10; i++) {
      const d = document.createElement('span');
      d.textContent = String(i);
      reel.appendChild(d);
    }
    reel.style.transition = 'none';
    turn(reel, digit, 0);
    s.appendChild(reel);
    return s;
  };
  // Shows `text` in `el` as rolling digits.
  const roll = (el, text) => {
    const old = el.dataset.text;
    if (old === text) return;
    el.dataset.text = text;
    el.setAttribute('aria-label', text);
    const step = reduced.matches ? 0 : 45;
    if (old !== undefined && shape(old) === shape(text)) {
      const reels = [...el.querySelectorAll('.reel')];
      const digits = [...text].filter(isDigit);
      for (let i = reels.length - 1, k = 0; i >= 0; i--, k++) turn(reels[i], +digits[i], k * step);
      return;
    }
    const before = old === undefined ? '' : old;
    const chars = [...text];
    const reels = [];
    el.textContent = '';
    chars.forEach((c, i) => {
      if (isDigit(c)) {
        const j = before.length - (chars.length - i);
        const s = slot(j >= 0 && isDigit(before[j]) ? +before[j] : 0);
        el.appendChild(s);
        reels.push([s.firstChild, +c]);
      } else {
        const s = document.createElement('span');
        s.className = 'ch';
        s.setAttribute('aria-hidden', 'true');
        s.textContent = c;
        el.appendChild(s);
      }
    });
    void el.offsetWidth;  // the reels stand at their first digits before they turn
    reels.reverse().forEach(([reel, digit], k) => {
      reel.style.transition = '';
      turn(reel, digit, k * step);
    });
  };

  const status = byId('status'), state = byId('state'), since = byId('since');
  const number = (v) => {
    if (typeof v !== 'number' || !isFinite(v)) throw new Error('not a number');
    return v;
  };
  const poll = async () => {
    if (document.hidden) return;
    try {
      const r = await fetch('stats', {cache: 'no-store'});
      if (!r.ok) throw new Error('status ' + r.status);
      const s = await r.json();
      const values = [short(number(s.events)), grouped(number(s.connections)), millis(number(s.answer_ms)),
                      short(number(s.requests)), uptime(number(s.uptime_secs))];
      roll(byId('t-events'), values[0]);
      roll(byId('t-open'), values[1]);
      roll(byId('t-answer'), values[2]);
      roll(byId('t-requests'), values[3]);
      since.textContent = values[4];
      state.textContent = 'Online';
      status.classList.remove('off');
    } catch (e) {
      state.textContent = 'Reconnecting';
      since.textContent = '';
      status.classList.add('off');
    }
  };
  poll();
  setInterval(poll, 5000);
  document.addEventListener('visibilitychange', poll);
})();
)JS";

}  // namespace

// Order matters in this sheet, as a media query adds no weight to its selectors: the narrow-screen
// and reduced-motion rules win over equally specific ones just because they come later. At 600px
// and below, the four figures form two rows of two; the third then starts a row, so it loses its
// left border, and the third and fourth gain a top border. The dot before `#since` depends on the
// element having content, so a failed poll that empties the text removes the dot as well. The
// canvas ignores pointer events and lies under `.page`, so links and buttons stay clickable.
std::string_view landing_stylesheet() { return kStylesheet; }
// The triangle (-1,-1), (3,-1), (-1,3) covers the whole clip square, its long edge passing through
// (1,1). `raf` holds the pending frame, so repeated `schedule` calls queue one; `frame` clears it
// first to be able to queue the next. Drawing stops while the page is hidden and restarts on
// `visibilitychange`. With reduced motion, time is frozen at 20 and frames end once the pointer
// glow has settled: each frame closes 8% of the gap, so 100 pixels become 92, then 84.64. The
// canvas has one pixel per CSS pixel, so pointer positions need no scaling, but y is flipped
// because WebGL counts from the bottom.
std::string_view landing_background_script() { return kBackground; }
// `roll` turns the existing reels when the digit pattern is unchanged, as from 1,234 to 1,240.
// Otherwise it rebuilds them, aligned from the right: going from 999 to 1,002, the reels start at
// 0, 9, 9, 9 and turn to 1, 0, 0, 2. Reading `offsetWidth` forces a layout at those start digits;
// without it the browser could merge both positions and show no movement. `poll` computes all five
// values before touching the page, so a missing number throws while the old figures still stand.
// `short` switches at 100,000: 99,999 stays grouped, 100,000 becomes 100K and 1,234,567 becomes
// 1.2M.
std::string_view landing_behaviour_script() { return kBehaviour; }

}  // namespace kavro
