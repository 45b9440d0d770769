'use strict';
// Brivana session engine and shared session widgets.
//
// Loaded as a classic script before the page's own script. At load it only defines things; the
// environment object BV (server base, url builder, api call, ...) is used only when the objects here
// run, so the page must install BV before it makes its first room.

// ---- settings ----
// ICE server used when the support server's relay settings cannot be read.
const BV_STUN_FALLBACK = 'stun:stun.l.google.com:19302';
// Poll pace while the peer connection is down, and while it is up.
const BV_POLL_MS = 700;
const BV_POLL_CONNECTED_MS = 1500;
// Outgoing signals: gathering delay, batch size, resend delay after a request got no answer.
const BV_SIGNAL_GATHER_MS = 40;
const BV_SIGNAL_BATCH = 80;
const BV_SIGNAL_RESEND_MS = 1500;
// Lossy control messages on the signalling path: at most one per this many milliseconds.
const BV_LOSSY_GAP_MS = 250;
// Connection statistics period while connected.
const BV_STATS_MS = 3000;
// Consecutive failed polls after which the room reports itself offline.
const BV_OFFLINE_AFTER = 3;

// ---- session room: construction and events ----
class BVRoom {
  constructor({ sid, role } = {}) {
    this.sid = sid;
    this.role = role;
    this.polite = role === 'client';
    this.pid = Math.random().toString(36).split('.')[1] + Date.now().toString(36);
    this.remotePid = null;
    this.after = 0;
    this.mAfter = 0;
    this.fAfter = 0;
    this.status = null;
    this.handlers = new Map();
    this.outbox = [];
    this.flushing = false;
    this.flushTimer = null;
    this.sigChain = Promise.resolve();
    this.stopped = false;
    this.iceServers = null;
    this.hasRelay = undefined;
    this.pollTimer = undefined;
    this.failures = 0;
    this.wasOffline = false;
    this.connected = false;

    // peer connection and control channel
    this.tracks = { audio: null, video: null };
    this.senders = {};
    this.pc = null;
    this.dc = null;
    this.makingOffer = false;
    this.ignoreOffer = false;
    this.pendingIce = [];
    this.lastPtrSent = 0;
    this.usage = { total: 0, relay: 0 };
    this.pcGen = 0;
    this.statsTimer = undefined;
    this.lastBytes = undefined;

    this._wake = null; // resolves a pending wait between polls when the room stops
  }

  on(event, handler) {
    if (!this.handlers.has(event)) this.handlers.set(event, []);
    this.handlers.get(event).push(handler);
    return this;
  }

  emit(event, ...args) {
    const list = this.handlers.get(event);
    if (!list) return;
    for (const h of list.slice()) {
      try {
        h(...args);
      } catch (e) {
        console.error('BVRoom: handler of "' + event + '" failed', e);
      }
    }
  }

  api(action, extra = {}) {
    return BV.api('api/rtc.php', Object.assign({ action, id: this.sid, role: this.role }, extra));
  }

  // ---- session room: start, stop and the poll loop ----
  async start() {
    try {
      const res = await fetch(BV.url('api/ice.php?id=' + this.sid), {
        credentials: 'same-origin',
        cache: 'no-store',
      });
      const j = await res.json();
      this.iceServers = Array.isArray(j.iceServers) ? j.iceServers : [];
      this.hasRelay = !!j.relay;
    } catch (e) {
      this.iceServers = [{ urls: [BV_STUN_FALLBACK] }];
    }

    // The first poll is retried at the loop's pace until it succeeds, counted like loop polls,
    // so a server that is briefly unreachable at start does not strand the room.
    for (;;) {
      if (this.stopped) return;
      let err = null;
      try {
        await this.poll(true);
      } catch (e) {
        err = e;
      }
      if (this.stopped) return;
      if (!this._countPoll(err)) return;
      if (!err) break;
      await this._wait(this._pace());
    }

    this.signal('hello', {});
    this._schedule();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.pollTimer);
    this.pollTimer = undefined;
    if (this._wake) {
      const wake = this._wake;
      this._wake = null;
      wake();
    }
    clearInterval(this.statsTimer);
    this.statsTimer = undefined;
    if (this.pc) {
      try {
        this.pc.close();
      } catch (e) {
        // already closed
      }
      this.pc = null;
    }
  }

  _pace() {
    return this.connected ? BV_POLL_CONNECTED_MS : BV_POLL_MS;
  }

  _wait(ms) {
    return new Promise((resolve) => {
      this._wake = resolve;
      this.pollTimer = setTimeout(() => {
        this._wake = null;
        resolve();
      }, ms);
    });
  }

  _schedule() {
    if (this.stopped) return;
    this.pollTimer = setTimeout(() => this.loop(), this._pace());
  }

  async loop() {
    if (this.stopped) return;
    let err = null;
    try {
      await this.poll(false);
    } catch (e) {
      err = e;
    }
    if (this.stopped) return;
    if (this._countPoll(err)) this._schedule();
  }

  // Failure counting shared by the first poll and the loop. Returns false when the room must not
  // poll again (the server refused the credential).
  _countPoll(err) {
    if (!err) {
      this.failures = 0;
    } else {
      this.failures = (this.failures || 0) + 1;
      if (err.status === 401 || err.status === 403) {
        this.emit('fatal', err.message);
        this.stop();
        return false;
      }
      if (this.failures === BV_OFFLINE_AFTER) this.emit('offline', true);
    }
    if (this.failures === 0 && this.wasOffline) this.emit('offline', false);
    this.wasOffline = this.failures >= BV_OFFLINE_AFTER;
    return true;
  }

  async poll(init) {
    const r = await this.api('poll', {
      after: this.after,
      m_after: this.mAfter,
      f_after: this.fAfter,
      init: init ? 1 : 0,
    });
    if (r.cursor) this.after = r.cursor;
    if (r.status !== this.status) {
      const old = this.status;
      this.status = r.status;
      this.emit('status', r.status, old, r);
    }
    this.emit('poll', r);
    if (!Array.isArray(r.messages) || !Array.isArray(r.files) || !Array.isArray(r.signals)) {
      throw new Error('Respuesta de sondeo incompleta');
    }
    for (const m of r.messages) {
      if (m && m.id > this.mAfter) this.mAfter = m.id;
      this.emit('message', m);
    }
    for (const f of r.files) {
      if (f && f.id > this.fAfter) this.fAfter = f.id;
      this.emit('file', f);
    }
    for (const s of r.signals) {
      this.sigChain = this.sigChain
        .then(() => this.onSignal(s))
        .catch((e) => console.warn('BVRoom: fallo al procesar una señal', e));
    }
    await this.sigChain;
    if (r.status === 'ended' || r.status === 'cancelled') this.stop();
  }

  // ---- session room: signalling ----
  signal(type, payload) {
    if (this.stopped) return;
    const p = Object.assign({ pid: this.pid }, payload);
    p.pid = this.pid;
    this.outbox.push({ type, payload: p });
    if (!this.flushTimer) this.flushTimer = setTimeout(() => this.flush(), BV_SIGNAL_GATHER_MS);
  }

  async flush() {
    this.flushTimer = null;
    if (this.flushing || this.outbox.length === 0) return;
    this.flushing = true;
    const batch = this.outbox.splice(0, BV_SIGNAL_BATCH);
    try {
      await this.api('signal', { signals: batch });
    } catch (e) {
      if (e && e.network) {
        this.outbox.unshift(...batch);
        await new Promise((resolve) => setTimeout(resolve, BV_SIGNAL_RESEND_MS));
      } else {
        console.warn('BVRoom: el servidor rechazó ' + batch.length + ' señales', e);
      }
    }
    this.flushing = false;
    if (this.outbox.length) this.flush();
  }

  async onSignal(s) {
    const type = s && s.type;
    const p = (s && s.payload) || {};
    if (s && s.sender === 'system') {
      if (type === 'ended') {
        this.status = p.status || 'ended';
        this.emit('status', this.status, null, {});
        this.stop();
      }
      return;
    }
    switch (type) {
      case 'hello':
        if (this.stopped) return;
        this.remotePid = p.pid;
        this.rebuild();
        this.signal('ack', {});
        return;
      case 'ack':
        if (this.stopped) return;
        if (p.pid !== this.remotePid) {
          this.remotePid = p.pid;
          this.rebuild();
        }
        return;
      case 'desc':
        if (!this._forCurrentPair(p)) return;
        await this.onDescription(p.sdp);
        return;
      case 'ice':
        if (!this._forCurrentPair(p)) return;
        await this.onCandidate(p.c);
        return;
      case 'ctl':
        this.emit('ctl', p.data || {});
        return;
      default:
        return;
    }
  }

  // A description or candidate belongs to the current pairing when it comes from the paired instance,
  // a connection exists, and it was addressed to this instance. The address ("to") matters after a
  // reload: the new instance may be handed the other side's earlier signals, which were meant for
  // this page's previous instance and would wreck the new negotiation. Signals without an address
  // are accepted.
  _forCurrentPair(p) {
    if (p.pid !== this.remotePid || !this.pc) return false;
    return p.to === undefined || p.to === null || p.to === this.pid;
  }

  // ---- peer connection ----
  rebuild() {
    if (this.pc) {
      try {
        this.pc.close();
      } catch (e) {
        // already closed
      }
    }
    this.pc = null;
    this.senders = {};
    this.pendingIce = [];
    this.makingOffer = false;
    this.ignoreOffer = false;
    this.setConnected(false);
    this.pcGen += 1;
    if (this.stopped) return; // a stopped room keeps no connection

    const pc = new RTCPeerConnection({ iceServers: this.iceServers || [] });
    this.pc = pc;

    pc.onnegotiationneeded = async () => {
      try {
        this.makingOffer = true;
        await pc.setLocalDescription();
        if (pc !== this.pc) return;
        this.signal('desc', { sdp: pc.localDescription.toJSON(), to: this.remotePid });
      } catch (e) {
        console.warn('BVRoom: fallo de negociación', e);
      } finally {
        // a replaced connection must not touch the flag of the one that took its place
        if (pc === this.pc) this.makingOffer = false;
      }
    };
    pc.onicecandidate = (e) => {
      if (pc !== this.pc || !e.candidate || !e.candidate.candidate) return;
      this.signal('ice', { c: e.candidate.toJSON(), to: this.remotePid });
    };
    pc.ontrack = (e) => {
      if (pc !== this.pc) return;
      const stream = (e.streams && e.streams[0]) || new MediaStream([e.track]);
      this.emit('track', e.track, stream);
    };
    pc.onconnectionstatechange = () => {
      if (pc !== this.pc) return;
      const state = pc.connectionState;
      this.setConnected(state === 'connected');
      if (state === 'failed' && !this.polite) {
        try {
          pc.restartIce();
        } catch (e) {
          // nothing more to try
        }
      }
      this.emit('rtc', state);
    };
    pc.ondatachannel = (e) => this.bindDC(e.channel);

    if (!this.polite) this.bindDC(pc.createDataChannel('ctl', { ordered: true }));

    const stream = new MediaStream();
    for (const kind of ['audio', 'video']) {
      const t = this.tracks[kind];
      if (t && t.readyState === 'live') {
        stream.addTrack(t);
        this.senders[kind] = pc.addTrack(t, stream);
      }
    }
    this.emit('rebuild');
  }

  async onDescription(sdp) {
    const pc = this.pc;
    if (!pc || !sdp) return;
    const collision = sdp.type === 'offer' && (this.makingOffer || pc.signalingState !== 'stable');
    this.ignoreOffer = !this.polite && collision;
    if (this.ignoreOffer) return;
    await pc.setRemoteDescription(sdp);
    while (this.pendingIce.length) {
      const c = this.pendingIce.shift();
      try {
        await pc.addIceCandidate(c);
      } catch (e) {
        // a stale buffered candidate: harmless
      }
    }
    if (sdp.type === 'offer') {
      await pc.setLocalDescription();
      if (pc === this.pc) this.signal('desc', { sdp: pc.localDescription.toJSON(), to: this.remotePid });
    }
  }

  async onCandidate(c) {
    const pc = this.pc;
    if (!pc || !c) return;
    if (!pc.remoteDescription) {
      this.pendingIce.push(c);
      return;
    }
    try {
      await pc.addIceCandidate(c);
    } catch (e) {
      if (!this.ignoreOffer) console.warn('BVRoom: candidato ICE rechazado', e);
    }
  }

  // ---- control channel ----
  bindDC(channel) {
    this.dc = channel;
    channel.onopen = () => this.emit('dc', true);
    channel.onclose = () => this.emit('dc', false);
    channel.onmessage = (e) => {
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      this.emit('ctl', msg);
    };
  }

  ctl(data, options = {}) {
    const dc = this.dc;
    if (dc && dc.readyState === 'open') {
      try {
        dc.send(JSON.stringify(data));
        return;
      } catch (e) {
        // fall back to the signalling path
      }
    }
    if (options && options.lossy) {
      const now = Date.now();
      if (now - this.lastPtrSent < BV_LOSSY_GAP_MS) return;
      this.lastPtrSent = now;
    }
    this.signal('ctl', { data });
  }

  // ---- local tracks ----
  async setTrack(kind, track) {
    this.tracks[kind] = track || null;
    const pc = this.pc;
    if (!pc) return;
    const sender = this.senders[kind];
    if (sender) {
      try {
        await sender.replaceTrack(track || null);
      } catch (e) {
        console.warn('BVRoom: no se pudo cambiar la pista ' + kind, e);
      }
      return;
    }
    if (track) this.senders[kind] = pc.addTrack(track, new MediaStream([track]));
  }

  // ---- connection state, statistics and usage ----
  setConnected(value) {
    value = !!value;
    if (value === this.connected) return;
    this.connected = value;
    clearInterval(this.statsTimer);
    this.statsTimer = undefined;
    if (value) this.statsTimer = setInterval(() => this.stats(), BV_STATS_MS);
    this.emit('connected', value);
  }

  async stats() {
    const pc = this.pc;
    if (!pc) return;
    const gen = this.pcGen;
    try {
      const report = await pc.getStats();
      const byId = new Map();
      report.forEach((s) => byId.set(s.id, s));
      let pair = null;
      report.forEach((s) => {
        if (s.type === 'transport' && s.selectedCandidatePairId) {
          const p = byId.get(s.selectedCandidatePairId);
          if (p) pair = p;
        }
      });
      if (!pair) {
        report.forEach((s) => {
          if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s;
        });
      }
      if (!pair) return;
      const local = byId.get(pair.localCandidateId);
      const remote = byId.get(pair.remoteCandidateId);
      const relay = !!((local && local.candidateType === 'relay') || (remote && remote.candidateType === 'relay'));
      const bytes = (pair.bytesSent || 0) + (pair.bytesReceived || 0);
      const key = pair.id + '|' + gen;
      const prev = this.lastBytes && this.lastBytes.key === key ? this.lastBytes.bytes : 0;
      const inc = Math.max(0, bytes - prev);
      this.lastBytes = { key, bytes };
      this.usage.total += inc;
      if (relay) this.usage.relay += inc;
      const rtt = pair.currentRoundTripTime ? Math.round(pair.currentRoundTripTime * 1000) : null;
      this.emit('net', { rtt, relay });
    } catch (e) {
      // statistics are best effort
    }
  }

  async reportUsage(final = false) {
    if (this.role !== 'tech') return;
    if (final) await this.stats();
    const total = this.usage.total;
    const relay = this.usage.relay;
    if (!total && !relay) return;
    const body = { action: 'usage', id: this.sid, role: this.role, total, relay };
    this.usage.total = 0;
    this.usage.relay = 0;
    try {
      await fetch(BV.url('api/rtc.php'), {
        method: 'POST',
        keepalive: true,
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', 'X-CSRF': BV.csrf, 'X-Brivana': '1' },
        body: JSON.stringify(body),
      });
    } catch (e) {
      this.usage.total += total;
      this.usage.relay += relay;
    }
  }
}

globalThis.BVRoom = BVRoom;
