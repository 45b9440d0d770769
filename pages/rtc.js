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
// Time limits of the room's requests. Polls and signal batches are small and frequent: one that has
// no answer by then is aborted and counted as failed, so a silent server is noticed and a stalled
// connection is not waited out. Other actions (chat, end) get longer; the relay settings too.
const BV_POLL_LIMIT_MS = 2000;
const BV_ACTION_LIMIT_MS = 15000;
const BV_ICE_LIMIT_MS = 10000;
// Relay settings are read again no sooner than this after the last reading.
const BV_ICE_REFRESH_MIN_MS = 5000;
// Connection recovery. A connection that is not up (connected, with an open control channel) for
// this long is restarted by the impolite side, or asked for a restart by the polite side.
const BV_RESTART_AFTER_MS = 3000;
// Least time between two restarts (or requests); a restart that has not brought the call back this
// long after its negotiation ended leads to a rebuild.
const BV_RESTART_EVERY_MS = 8000;
// Restart requests from the polite side after which the impolite side rebuilds instead.
const BV_REQUESTS_BEFORE_REBUILD = 3;
// A negotiation that stays unfinished this long while the peer is present (its answer never came) is
// given up with a rebuild.
const BV_NEGOTIATION_STALL_MS = 30000;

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
    this.iceTimer = undefined;
    this.lastBytes = undefined;

    this._wake = null; // resolves a pending wait between polls when the room stops

    // connection recovery
    this.downSince = null; // since when the current connection has not been up, or null while it is
    this.unstableSince = null; // since when a negotiation has been unfinished, or null
    this.settledAt = 0; // when the last negotiation finished (or the connection was made)
    this.lastRestart = 0; // when this side last restarted ICE (impolite) or asked for it (polite)
    this.restarts = 0; // restarts made, or asked for, since the connection was last up
    this.wasUp = false; // whether the current connection has been up at all
    this.peerOnline = null; // the last poll answer's word on the other side's presence, when it gave one
    this.awaitAck = null; // generation of this side's re-announcement until the peer acknowledges it

    // Every outgoing signal carries a number, counting up from 1 per room instance. A batch whose
    // request timed out is sent again, though the server may have stored it already; the receiver
    // drops what it has seen from that instance, so a technician's click is never carried out twice.
    this.seqOut = 0;
    this.seqIn = new Map(); // sender's pid -> highest number handled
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
    const limit = action === 'poll' || action === 'signal' ? BV_POLL_LIMIT_MS : BV_ACTION_LIMIT_MS;
    const body = Object.assign({ action, id: this.sid, role: this.role }, extra);
    // BV.api aborts the request at the limit; the room also gives up by itself a little later, for
    // pages whose environment does not take a limit.
    return this._within(BV.api('api/rtc.php', body, { timeout: limit }), limit + 250);
  }

  _within(promise, ms) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        const err = new Error('Sin respuesta del servidor');
        err.network = true;
        err.timeout = true;
        reject(err);
      }, ms);
      promise.then(
        (v) => {
          clearTimeout(timer);
          resolve(v);
        },
        (e) => {
          clearTimeout(timer);
          reject(e);
        },
      );
    });
  }

  // ---- session room: start, stop and the poll loop ----
  async start() {
    if (!(await this._fetchIce())) this.iceServers = [{ urls: [BV_STUN_FALLBACK] }];
    this._planIceRefresh();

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
      this._checkLink();
      if (!err) break;
      await this._wait(this._pace());
    }

    this.signal('hello', {});
    this._schedule();
  }

  // Reads the relay settings; false when they could not be read.
  async _fetchIce() {
    const abort = new AbortController();
    const limit = setTimeout(() => abort.abort(), BV_ICE_LIMIT_MS);
    try {
      const res = await fetch(BV.url('api/ice.php?id=' + this.sid), {
        credentials: 'same-origin',
        cache: 'no-store',
        signal: abort.signal,
      });
      const j = await res.json();
      this.iceServers = Array.isArray(j.iceServers) ? j.iceServers : [];
      this.hasRelay = !!j.relay;
      return true;
    } catch (e) {
      return false;
    } finally {
      clearTimeout(limit);
    }
  }

  // Relay credentials name the time they stop working at the head of their user name
  // ("expiry:…", seconds). They are read again halfway to it, and the connection is given the new
  // ones, so that an ICE restart or a new connection late in a long session still offers
  // credentials the relay takes.
  _planIceRefresh() {
    clearTimeout(this.iceTimer);
    this.iceTimer = undefined;
    if (this.stopped) return;
    const expiries = (this.iceServers || [])
      .map((e) => (e && typeof e.username === 'string' ? /^(\d+):/.exec(e.username) : null))
      .filter(Boolean)
      .map((m) => Number(m[1]) * 1000);
    if (!expiries.length) return;
    const left = Math.min(...expiries) - Date.now();
    this.iceTimer = setTimeout(() => this._refreshIce(), Math.max(BV_ICE_REFRESH_MIN_MS, left / 2));
  }

  async _refreshIce() {
    this.iceTimer = undefined;
    if (this.stopped) return;
    // When they cannot be read, the old ones stay and the next try comes later.
    const fresh = await this._fetchIce();
    if (this.stopped) return;
    if (fresh && this.pc) {
      try {
        this.pc.setConfiguration({ ...this.pc.getConfiguration(), iceServers: this.iceServers });
      } catch (e) {
        console.warn('BVRoom: la conexión no aceptó los nuevos datos del relé', e);
      }
    }
    this._planIceRefresh();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.iceTimer);
    this.iceTimer = undefined;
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

  // After a failed poll the next one comes at the short pace, even while connected, so a server
  // that is back is noticed soon.
  _pace() {
    return this.connected && !this.failures ? BV_POLL_CONNECTED_MS : BV_POLL_MS;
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
    if (!this._countPoll(err)) return;
    this._checkLink();
    this._schedule();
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
    if (typeof r.peer_online === 'boolean') this.peerOnline = r.peer_online;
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
    this.seqOut += 1;
    p.seq = this.seqOut;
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
    if (typeof p.seq === 'number' && p.pid !== undefined) {
      if (p.seq <= (this.seqIn.get(p.pid) || 0)) return; // delivered twice
      this.seqIn.set(p.pid, p.seq);
    }
    switch (type) {
      case 'hello':
        this.onHello(p);
        return;
      case 'ack':
        if (this.stopped) return;
        if (p.pid !== this.remotePid) {
          this.remotePid = p.pid;
          this.rebuild();
        } else if (this.awaitAck !== null && p.re === this.awaitAck) {
          this.awaitAck = null;
        }
        return;
      case 'restart':
        this.onRestartRequest(p);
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
    // After re-announcing itself, this side waits for the peer's acknowledgement: what the peer sent
    // before it belongs to the peer's previous connection.
    if (this.awaitAck !== null) return false;
    return p.to === undefined || p.to === null || p.to === this.pid;
  }

  // A "hello" pairs this room with the sender's instance and builds a fresh connection, except:
  // - a re-announcement ("to" set: the peer rebuilt its connection to recover the call) is for the
  //   addressed instance only, and is acknowledged with its generation ("re");
  // - a plain "hello" from the instance this room is already paired with, while a connection exists,
  //   only gets its "ack". That instance acknowledged this room before announcing itself, so its
  //   connection was built for this one; building again would throw a fresh connection away.
  onHello(p) {
    if (this.stopped) return;
    const again = p.to !== undefined && p.to !== null;
    if (again && p.to !== this.pid) return;
    if (!again && p.pid === this.remotePid && this.pc) {
      this.signal('ack', {});
      return;
    }
    this.remotePid = p.pid;
    this.rebuild();
    this.signal('ack', again ? { re: p.g } : {});
  }

  // The polite side asks for an ICE restart when its side of the call stays down. The impolite side
  // restarts, unless a negotiation is under way; after repeated requests it rebuilds instead.
  onRestartRequest(p) {
    if (this.polite || this.stopped || !this._forCurrentPair(p)) return;
    const pc = this.pc;
    if (pc.signalingState !== 'stable' || this.makingOffer) return;
    if (Number(p.n) >= BV_REQUESTS_BEFORE_REBUILD) this._renew();
    else this._restart();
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
    this.awaitAck = null;
    this.downSince = Date.now();
    this.unstableSince = null;
    this.settledAt = this.downSince;
    this.lastRestart = 0;
    this.restarts = 0;
    this.wasUp = false;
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
      if (state === 'failed' && !this.polite) this._restart();
      this._checkLink();
      this.emit('rtc', state);
    };
    pc.onsignalingstatechange = () => {
      if (pc === this.pc) this._checkLink();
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

  // ---- connection recovery ----
  // The call is up when the connection is connected and the control channel is open.
  _up() {
    const pc = this.pc;
    return !!pc && pc.connectionState === 'connected' && !!this.dc && this.dc.readyState === 'open';
  }

  // Looks at the current connection after every poll and every change of its state: a call that
  // stays down is restarted (impolite side) or a restart is asked for (polite side); if a restart
  // does not bring it back, or a negotiation never finishes, the impolite side rebuilds.
  _checkLink() {
    const pc = this.pc;
    if (!pc || this.stopped) return;
    const now = Date.now();
    if (this._up()) {
      this.downSince = null;
      this.restarts = 0;
      this.wasUp = true;
    } else if (this.downSince === null) {
      this.downSince = now;
    }
    if (pc.signalingState === 'stable' && !this.makingOffer) {
      if (this.unstableSince !== null) this.settledAt = now;
      this.unstableSince = null;
    } else if (this.unstableSince === null) {
      this.unstableSince = now;
    }
    if (this.downSince === null) return;
    // A new connection gets longer to come up the first time than a call that dropped.
    const bound = this.wasUp ? BV_RESTART_AFTER_MS : BV_RESTART_EVERY_MS;
    const quiet = now - Math.max(this.downSince, this.settledAt);

    if (this.polite) {
      if (quiet < bound || now - this.lastRestart < BV_RESTART_EVERY_MS) return;
      // one request at a time: while this side cannot reach the server they would only pile up
      if (this.outbox.some((r) => r.type === 'restart')) return;
      this.lastRestart = now;
      this.restarts += 1;
      this.signal('restart', { to: this.remotePid, n: this.restarts });
      return;
    }

    if (this.unstableSince !== null) {
      // A peer that is away cannot answer; its answer comes when it is back, and the restart then
      // keeps the connection and whatever its channel still holds. Wait for it.
      if (this.peerOnline === false) this.unstableSince = now;
      else if (now - this.unstableSince >= BV_NEGOTIATION_STALL_MS) this._renew();
      return;
    }
    if (this.restarts === 0) {
      if (quiet >= bound) this._restart();
    } else if (now - Math.max(this.lastRestart, this.settledAt) >= BV_RESTART_EVERY_MS) {
      this._renew();
    }
  }

  _restart() {
    this.lastRestart = Date.now();
    this.restarts += 1;
    try {
      this.pc.restartIce();
    } catch (e) {
      // nothing more to try here; the next check rebuilds
    }
  }

  // Rebuilds the connection and re-announces this instance to the paired one, which rebuilds too.
  _renew() {
    if (this.stopped || !this.remotePid) return;
    this.rebuild();
    if (!this.pc) return;
    this.awaitAck = this.pcGen;
    this.signal('hello', { to: this.remotePid, g: this.pcGen });
  }

  // ---- control channel ----
  bindDC(channel) {
    this.dc = channel;
    channel.onopen = () => {
      this._checkLink();
      this.emit('dc', true);
    };
    channel.onclose = () => {
      this._checkLink();
      this.emit('dc', false);
    };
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

  // The channel is used only while the connection is up: a channel can stay "open" for a long time
  // after the network under it has gone, and what is sent into it then may never arrive.
  ctl(data, options = {}) {
    const dc = this.dc;
    if (dc && dc.readyState === 'open' && this.connected) {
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
    const abort = new AbortController();
    const limit = setTimeout(() => abort.abort(), BV_ACTION_LIMIT_MS);
    try {
      await fetch(BV.url('api/rtc.php'), {
        method: 'POST',
        keepalive: true,
        signal: abort.signal,
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', 'X-CSRF': BV.csrf, 'X-Brivana': '1' },
        body: JSON.stringify(body),
      });
    } catch (e) {
      this.usage.total += total;
      this.usage.relay += relay;
    } finally {
      clearTimeout(limit);
    }
  }
}

globalThis.BVRoom = BVRoom;

// ======================================================================================
// Shared session widgets: marks painter, capture annotator, chat lines, uploads, mic meter.
// The client pages do not use them; the technician's console does.
// ======================================================================================

// ---- pointer and stroke marks ----
const BV_MARK_COLOR = '#C96442';
const BV_MARK_WIDTH = 4;
const BV_PTR_FADE_MS = 2500;

class BVMarks {
  constructor(canvas) {
    this.cv = canvas;
    this.strokes = new Map();
    this.ptr = null;
    this.raf = 0;
    this.extra = [];
    this.ro = null;
    if (typeof ResizeObserver !== 'undefined') {
      this.ro = new ResizeObserver(() => this.draw());
      this.ro.observe(canvas);
    }
  }

  mirrorTo(canvas) {
    this.extra.push(canvas);
    this.draw();
  }

  apply(m) {
    const t = m && m.t;
    if (t === 'ptr') {
      this.ptr = { x: Number(m.x) || 0, y: Number(m.y) || 0, at: performance.now(), c: m.c || BV_MARK_COLOR };
    } else if (t === 'stroke') {
      let s = this.strokes.get(m.id);
      if (!s) {
        s = { c: m.c, w: m.w == null ? BV_MARK_WIDTH : Number(m.w), pts: [] };
        this.strokes.set(m.id, s);
      }
      for (const p of Array.isArray(m.p) ? m.p : []) {
        if (Array.isArray(p)) s.pts.push({ x: Number(p[0]) || 0, y: Number(p[1]) || 0 });
        else if (p) s.pts.push({ x: Number(p.x) || 0, y: Number(p.y) || 0 });
      }
    } else if (t === 'clear') {
      this.strokes.clear();
      this.ptr = null;
    } else {
      return false;
    }
    this.kick();
    return true;
  }

  kick() {
    if (this.raf) return;
    this.raf = requestAnimationFrame(() => {
      this.raf = 0;
      this.draw();
    });
  }

  paint(cv) {
    const W = cv.clientWidth;
    const H = cv.clientHeight;
    if (!W || !H) return false;
    const view = cv.ownerDocument && cv.ownerDocument.defaultView;
    const r = (view && view.devicePixelRatio) || 1;
    const bw = Math.round(W * r);
    const bh = Math.round(H * r);
    if (cv.width !== bw || cv.height !== bh) {
      cv.width = bw;
      cv.height = bh;
    }
    const g = cv.getContext('2d');
    g.setTransform(r, 0, 0, r, 0, 0);
    g.clearRect(0, 0, W, H);
    g.lineCap = 'round';
    g.lineJoin = 'round';

    const factor = Math.max(0.6, W / 1000);
    for (const s of this.strokes.values()) {
      if (!s.pts.length) continue;
      g.strokeStyle = s.c;
      g.lineWidth = s.w * factor;
      g.beginPath();
      const first = s.pts[0];
      g.moveTo(first.x * W, first.y * H);
      if (s.pts.length === 1) {
        g.lineTo(first.x * W + 0.1, first.y * H);
      } else {
        for (let i = 1; i < s.pts.length; i++) g.lineTo(s.pts[i].x * W, s.pts[i].y * H);
      }
      g.stroke();
    }

    const p = this.ptr;
    if (!p) return false;
    const age = performance.now() - p.at;
    if (age >= BV_PTR_FADE_MS) return false;
    const a = 1 - Math.max(0, age) / BV_PTR_FADE_MS;
    const cx = p.x * W;
    const cy = p.y * H;
    const pulse = 14 + 6 * Math.sin(age / 120);
    g.globalAlpha = a;
    g.fillStyle = p.c + '40';
    g.beginPath();
    g.arc(cx, cy, pulse + 8, 0, Math.PI * 2);
    g.fill();
    g.strokeStyle = p.c;
    g.lineWidth = 3;
    g.beginPath();
    g.arc(cx, cy, pulse, 0, Math.PI * 2);
    g.stroke();
    g.fillStyle = p.c;
    g.beginPath();
    g.arc(cx, cy, 4, 0, Math.PI * 2);
    g.fill();
    g.globalAlpha = 1;
    return true;
  }

  draw() {
    let animating = this.paint(this.cv);
    // A mirror lives as long as the window that shows it: a closed window's canvas may still sit
    // in its (dead) document, so being attached alone does not keep it.
    this.extra = this.extra.filter((cv) => {
      const view = cv.ownerDocument && cv.ownerDocument.defaultView;
      return !!view && !view.closed;
    });
    for (const cv of this.extra) {
      if (this.paint(cv)) animating = true;
    }
    if (animating) this.kick();
  }
}

// ---- capture annotator ----
const BV_ANNOT_COLORS = ['#E03C31', '#C96442', '#2F7DD1', '#2F9E58', '#111111'];
const BV_ANNOT_WIDTHS = [[4, 'Fino'], [8, 'Medio'], [16, 'Grueso']];
const BV_ANNOT_TOOLS = [['pen', 'Lápiz'], ['rect', 'Recuadro'], ['arrow', 'Flecha']];
const BV_ANNOT_MAX_SIDE = 2400;

const BVAnnotator = {
  open(src, opts = {}) {
    const title = opts.title || 'Marcar captura';
    const sendLabel = opts.sendLabel || 'Enviar al cliente';
    const st = { color: BV_ANNOT_COLORS[0], width: 8, tool: 'pen', shapes: [], cur: null };

    const bg = document.createElement('div');
    bg.className = 'modal-bg open';
    const colorButtons = BV_ANNOT_COLORS.map((c, i) => '<button type="button" data-c="' + c + '" aria-label="Color"'
      + (i === 0 ? ' class="on"' : '') + ' style="background:' + c + '"></button>').join('');
    const widthOptions = BV_ANNOT_WIDTHS.map(([w, label]) => '<option value="' + w + '"'
      + (w === st.width ? ' selected' : '') + '>' + label + '</option>').join('');
    const toolOptions = BV_ANNOT_TOOLS.map(([t, label]) => '<option value="' + t + '">' + label + '</option>').join('');
    bg.innerHTML = '<div class="modal wide" role="dialog" aria-modal="true">'
      + '<div class="row between" style="margin-bottom:12px">'
      + '<h2 style="margin:0">' + BV.esc(title) + '</h2>'
      + '<button type="button" class="icon-btn" data-act="cancel" aria-label="Cerrar">✕</button></div>'
      + '<div class="row" style="margin-bottom:10px">'
      + '<div class="colors">' + colorButtons + '</div>'
      + '<select data-act="width" style="width:auto">' + widthOptions + '</select>'
      + '<select data-act="tool" style="width:auto">' + toolOptions + '</select>'
      + '<button type="button" class="btn sec sm" data-act="undo">Deshacer</button>'
      + '<button type="button" class="btn ghost sm" data-act="clear">Limpiar</button>'
      + '<div style="flex:1"></div>'
      + (opts.note ? '<input type="text" data-act="note" placeholder="Instrucción para el cliente (opcional)" style="max-width:320px">' : '')
      + '</div>'
      + '<div class="annot-wrap"><canvas></canvas></div>'
      + '<div class="row between" style="margin-top:14px">'
      + '<a class="btn ghost sm" data-act="download" download="captura.png" href="#">Descargar</a>'
      + '<div class="row"><button type="button" class="btn sec" data-act="cancel">Cancelar</button>'
      + '<button type="button" class="btn" data-act="send">' + BV.esc(sendLabel) + '</button></div>'
      + '</div></div>';
    document.body.appendChild(bg);

    const cv = bg.querySelector('canvas');
    const g = cv.getContext('2d');
    const sendBtn = bg.querySelector('[data-act="send"]');
    const noteEl = bg.querySelector('[data-act="note"]');
    const img = new Image();
    img.crossOrigin = 'anonymous';
    let loaded = false;

    function redraw() {
      g.clearRect(0, 0, cv.width, cv.height);
      if (loaded) g.drawImage(img, 0, 0, cv.width, cv.height);
      const k = cv.width / 1000;
      const shapes = st.cur ? st.shapes.concat([st.cur]) : st.shapes;
      for (const s of shapes) {
        g.strokeStyle = s.c;
        g.lineWidth = s.w * Math.max(1, k);
        g.lineCap = 'round';
        g.lineJoin = 'round';
        const a = s.p[0];
        const b = s.p[s.p.length - 1];
        g.beginPath();
        if (s.t === 'pen') {
          g.moveTo(a.x, a.y);
          for (let i = 1; i < s.p.length; i++) g.lineTo(s.p[i].x, s.p[i].y);
        } else if (s.t === 'rect') {
          g.rect(a.x, a.y, b.x - a.x, b.y - a.y);
        } else if (s.t === 'arrow') {
          const th = Math.atan2(b.y - a.y, b.x - a.x);
          const L = 18 * Math.max(1, k) + 2 * s.w;
          g.moveTo(a.x, a.y);
          g.lineTo(b.x, b.y);
          g.moveTo(b.x, b.y);
          g.lineTo(b.x - L * Math.cos(th - 0.45), b.y - L * Math.sin(th - 0.45));
          g.moveTo(b.x, b.y);
          g.lineTo(b.x - L * Math.cos(th + 0.45), b.y - L * Math.sin(th + 0.45));
        }
        g.stroke();
      }
    }

    img.onload = () => {
      const scale = Math.min(1, BV_ANNOT_MAX_SIDE / Math.max(img.naturalWidth, img.naturalHeight));
      cv.width = Math.round(img.naturalWidth * scale);
      cv.height = Math.round(img.naturalHeight * scale);
      loaded = true;
      redraw();
    };
    img.src = src;

    function at(e) {
      const r = cv.getBoundingClientRect();
      return {
        x: ((e.clientX - r.left) * cv.width) / (r.width || 1),
        y: ((e.clientY - r.top) * cv.height) / (r.height || 1),
      };
    }
    cv.addEventListener('pointerdown', (e) => {
      try {
        cv.setPointerCapture(e.pointerId);
      } catch (err) {
        // capture is a nicety
      }
      st.cur = { t: st.tool, c: st.color, w: st.width, p: [at(e)] };
      redraw();
    });
    cv.addEventListener('pointermove', (e) => {
      if (!st.cur) return;
      st.cur.p.push(at(e));
      redraw();
    });
    const finish = () => {
      if (!st.cur) return;
      st.shapes.push(st.cur);
      st.cur = null;
      redraw();
    };
    cv.addEventListener('pointerup', finish);
    cv.addEventListener('pointercancel', finish);

    bg.addEventListener('change', (e) => {
      const act = e.target.getAttribute && e.target.getAttribute('data-act');
      if (act === 'width') st.width = Number(e.target.value) || 8;
      else if (act === 'tool') st.tool = e.target.value;
    });

    function close() {
      bg.remove();
    }

    async function send() {
      sendBtn.disabled = true;
      sendBtn.textContent = 'Enviando…';
      try {
        const blob = await new Promise((resolve, reject) => {
          cv.toBlob((b) => (b ? resolve(b) : reject(new Error('No se pudo exportar la captura.'))), 'image/png');
        });
        await opts.onSend(blob, noteEl ? noteEl.value.trim() : '');
        close();
      } catch (e) {
        BV.toast((e && e.message) || String(e), 'error');
        sendBtn.disabled = false;
        sendBtn.textContent = sendLabel;
      }
    }

    bg.addEventListener('click', (e) => {
      const target = e.target instanceof Element ? e.target : null;
      const colorBtn = target && target.closest('[data-c]');
      if (colorBtn && bg.contains(colorBtn)) {
        st.color = colorBtn.getAttribute('data-c');
        for (const b of bg.querySelectorAll('[data-c]')) b.classList.toggle('on', b === colorBtn);
        return;
      }
      const el = target && target.closest('[data-act]');
      if (el && bg.contains(el)) {
        const act = el.getAttribute('data-act');
        if (act === 'cancel') close();
        else if (act === 'undo') {
          st.shapes.pop();
          redraw();
        } else if (act === 'clear') {
          st.shapes = [];
          redraw();
        } else if (act === 'download') {
          el.href = cv.toDataURL('image/png');
        } else if (act === 'send') {
          if (!sendBtn.disabled) send();
        }
        return;
      }
      if (e.target === bg) close();
    });

    return { close };
  },
};

// ---- chat lines ----
const BVChat = {
  render(log, m, myRole, fileMap) {
    const line = document.createElement('div');
    if (m.sender === 'system') {
      line.className = 'msg sys';
      line.textContent = m.body == null ? '' : String(m.body);
    } else {
      line.className = 'msg' + (m.sender === myRole ? ' me' : '');
      const head = document.createElement('small');
      const time = new Date((Number(m.at) || 0) * 1000).toLocaleTimeString('es-MX', { hour: '2-digit', minute: '2-digit' });
      head.innerHTML = BV.esc(m.author) + ' · ' + BV.esc(time);
      const body = document.createElement('div');
      body.textContent = m.body == null ? '' : String(m.body);
      line.append(head, body);
      const f = m.file_id ? bvFileOf(fileMap, m.file_id) : null;
      if (f) {
        if (String(f.mime || '').startsWith('image/')) {
          const img = document.createElement('img');
          img.src = f.url;
          img.alt = f.name == null ? '' : String(f.name);
          img.dataset.full = f.url;
          line.appendChild(img);
        } else {
          const a = document.createElement('a');
          a.className = 'file';
          a.href = f.url + '&dl=1';
          a.textContent = '⬇ ' + f.name + ' (' + BVChat.size(f.size) + ')';
          line.appendChild(a);
        }
      }
    }
    const follow = log.scrollTop + log.clientHeight >= log.scrollHeight - 30;
    log.appendChild(line);
    if (follow || (m.sender !== 'system' && m.sender === myRole)) log.scrollTop = log.scrollHeight;
    return line;
  },

  size(bytes) {
    const n = Number(bytes) || 0;
    if (n > 1048576) return (n / 1048576).toFixed(1) + ' MB';
    return Math.max(1, Math.round(n / 1024)) + ' KB';
  },
};

// The file map may be a Map or a plain object keyed by file id.
function bvFileOf(fileMap, id) {
  if (!fileMap) return null;
  if (typeof fileMap.get === 'function') return fileMap.get(id) || fileMap.get(Number(id)) || null;
  return fileMap[id] || null;
}

// ---- session file upload ----
function uploadToSession(sid, role, blob, kind, name) {
  const form = new FormData();
  form.append('id', sid);
  form.append('role', role);
  form.append('kind', kind);
  form.append('file', blob, name || kind + '-' + Date.now() + '.png');
  return BV.api('api/upload.php', form);
}

// ---- microphone level meter ----
function micMeter(track, el) {
  try {
    const AC = window.AudioContext || window.webkitAudioContext;
    const ac = new AC();
    const source = ac.createMediaStreamSource(new MediaStream([track]));
    const analyser = ac.createAnalyser();
    analyser.fftSize = 256;
    source.connect(analyser);
    const data = new Uint8Array(analyser.frequencyBinCount);
    const tick = () => {
      if (track.readyState !== 'live') {
        ac.close().catch(() => {});
        return;
      }
      analyser.getByteFrequencyData(data);
      let sum = 0;
      for (let i = 0; i < data.length; i++) sum += data[i];
      const mean = data.length ? sum / data.length : 0;
      const level = track.enabled ? Math.min(100, mean * 2.2) : 0;
      el.style.width = level + '%';
      requestAnimationFrame(tick);
    };
    tick();
  } catch (e) {
    // no audio support: the meter stays as it was
  }
}

globalThis.BVMarks = BVMarks;
globalThis.BVAnnotator = BVAnnotator;
globalThis.BVChat = BVChat;
globalThis.BVUpload = uploadToSession;
globalThis.BVMicMeter = micMeter;
