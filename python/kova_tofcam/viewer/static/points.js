"use strict";
// A small WebGL point renderer for organized point clouds in the camera's optical frame
// (x right, y down, z forward, metres): orbit (drag), pan (shift- or right-drag), zoom
// (wheel), a grid and axes in metres, and picking the point under a click.
window.KovaPoints = class {
  constructor(canvas) {
    this.canvas = canvas;
    const gl = (this.gl = canvas.getContext("webgl", { antialias: false, preserveDrawingBuffer: true }));
    if (!gl) throw new Error("WebGL is not available");
    const shader = (type, text) => {
      const s = gl.createShader(type);
      gl.shaderSource(s, text);
      gl.compileShader(s);
      return s;
    };
    const program = gl.createProgram();
    gl.attachShader(program, shader(gl.VERTEX_SHADER, `
      attribute vec3 position; attribute vec3 colour; uniform mat4 view; uniform float size; varying vec3 tint;
      void main() { gl_Position = view * vec4(position, 1.0); gl_PointSize = size; tint = colour; }`));
    gl.attachShader(program, shader(gl.FRAGMENT_SHADER, `
      precision mediump float; varying vec3 tint; void main() { gl_FragColor = vec4(tint, 1.0); }`));
    gl.linkProgram(program);
    gl.useProgram(program);
    this.program = program;
    this.positionBuffer = gl.createBuffer();
    this.colourBuffer = gl.createBuffer();
    this.guideBuffers = [gl.createBuffer(), gl.createBuffer()];
    this.pointSize = 2;
    this.count = 0;
    this.home = null;
    this.reset();
    this.makeGuides();
    let drag = null;
    canvas.addEventListener("contextmenu", (e) => e.preventDefault());
    canvas.addEventListener("mousedown", (e) => {
      drag = { x: e.clientX, y: e.clientY, pan: e.shiftKey || e.button === 2, moved: false };
    });
    window.addEventListener("mouseup", (e) => {
      // A click that did not move picks the point under it.
      if (drag && !drag.moved && e.target === canvas && this.onpick) {
        const box = canvas.getBoundingClientRect();
        this.onpick(this.pick(e.clientX - box.left, e.clientY - box.top));
      }
      drag = null;
    });
    window.addEventListener("mousemove", (e) => {
      if (!drag) return;
      const dx = e.clientX - drag.x, dy = e.clientY - drag.y;
      if (!drag.moved && Math.abs(dx) + Math.abs(dy) < 3) return;
      drag.moved = true;
      if (drag.pan) this.pan(dx, dy);
      else {
        this.yaw += dx * 0.01;
        this.pitch = Math.max(-1.5, Math.min(1.5, this.pitch + dy * 0.01));
      }
      drag.x = e.clientX; drag.y = e.clientY;
      this.draw();
    });
    canvas.addEventListener("wheel", (e) => {
      e.preventDefault();
      this.distance = Math.max(0.2, Math.min(20, this.distance * Math.exp(e.deltaY * 0.001)));
      this.draw();
    }, { passive: false });
  }

  // Back to looking along the camera's own axis at the middle of the cloud.
  reset() {
    this.yaw = 0; this.pitch = 0; this.distance = 2.5;
    this.target = this.home ? this.home.slice() : [0, 0, 1.5];
    if (this.count) this.draw();
  }

  setPointSize(size) {
    this.pointSize = size;
    this.draw();
  }

  // A grid every half metre on the camera's horizontal plane, 0 to 5 m ahead, and the
  // axes a metre long: x red, y (down) green, z (forward) blue.
  makeGuides() {
    const pos = [], col = [], grey = [0.3, 0.32, 0.36];
    const line = (a, b, c) => { pos.push(a[0], -a[1], -a[2], b[0], -b[1], -b[2]); col.push(...c, ...c); };
    for (let x = -2.5; x <= 2.5; x += 0.5) line([x, 0, 0], [x, 0, 5], grey);
    for (let z = 0; z <= 5; z += 0.5) line([-2.5, 0, z], [2.5, 0, z], grey);
    line([0, 0, 0], [1, 0, 0], [1, 0.3, 0.3]);
    line([0, 0, 0], [0, 1, 0], [0.3, 1, 0.3]);
    line([0, 0, 0], [0, 0, 1], [0.4, 0.6, 1]);
    const gl = this.gl;
    gl.bindBuffer(gl.ARRAY_BUFFER, this.guideBuffers[0]);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(pos), gl.STATIC_DRAW);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.guideBuffers[1]);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(col), gl.STATIC_DRAW);
    this.guideCount = pos.length / 3;
  }

  // points: Float32Array of x, y, z per pixel (NaN for none); values: one number per pixel
  // that picks its colour over lo..hi from the 255-entry RGB table lut.
  update(points, values, lo, hi, lut) {
    const n = values.length;
    if (!this.pos || this.pos.length !== 3 * n) {
      // Kept from frame to frame: picking reads them, and a frame allocates nothing.
      this.pos = new Float32Array(3 * n);
      this.col = new Float32Array(3 * n);
      this.pixel = new Uint32Array(n);
    }
    const pos = this.pos, col = this.col;
    let k = 0, sum = 0;
    for (let i = 0; i < n; i++) {
      const x = points[3 * i], y = points[3 * i + 1], z = points[3 * i + 2];
      if (!(z > 0)) continue;
      pos[3 * k] = x; pos[3 * k + 1] = -y; pos[3 * k + 2] = -z;  // optical frame to GL
      let t = ((values[i] - lo) / (hi - lo)) * 254;
      t = t < 0 || t !== t ? 0 : t > 254 ? 254 : t;
      const c = 3 * ((t + 0.5) | 0);
      col[3 * k] = lut[c] / 255; col[3 * k + 1] = lut[c + 1] / 255; col[3 * k + 2] = lut[c + 2] / 255;
      this.pixel[k] = i;
      sum += z;
      k++;
    }
    if (k && !this.home) { this.home = [0, 0, sum / k]; this.target = this.home.slice(); }
    this.count = k;
    const gl = this.gl;
    gl.bindBuffer(gl.ARRAY_BUFFER, this.positionBuffer);
    gl.bufferData(gl.ARRAY_BUFFER, pos.subarray(0, 3 * k), gl.DYNAMIC_DRAW);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.colourBuffer);
    gl.bufferData(gl.ARRAY_BUFFER, col.subarray(0, 3 * k), gl.DYNAMIC_DRAW);
    this.draw();
  }

  rotation() {
    const cy = Math.cos(this.yaw), sy = Math.sin(this.yaw), cp = Math.cos(this.pitch), sp = Math.sin(this.pitch);
    return [cy, sy * sp, -sy * cp, 0, 0, cp, sp, 0, sy, -cy * sp, cy * cp, 0];
  }

  // Moves the scene with the pointer: what lies at the target's depth follows it exactly.
  pan(dx, dy) {
    const r = this.rotation(), s = (2 * this.distance * Math.tan(0.5)) / (this.canvas.clientHeight || this.canvas.height);
    const gx = -dx * s * r[0] + dy * s * r[1], gy = -dx * s * r[4] + dy * s * r[5], gz = -dx * s * r[8] + dy * s * r[9];
    this.target = [this.target[0] + gx, this.target[1] - gy, this.target[2] - gz];
  }

  matrix() {
    // Perspective * orbit around the target (column-major for WebGL).
    const aspect = this.canvas.width / this.canvas.height, f = 1 / Math.tan(0.5), near = 0.05, far = 50;
    const r = this.rotation();
    const t = [-this.target[0], this.target[1], this.target[2]];  // minus the target in GL
    const tr = [r[0] * t[0] + r[4] * t[1] + r[8] * t[2], r[1] * t[0] + r[5] * t[1] + r[9] * t[2],
      r[2] * t[0] + r[6] * t[1] + r[10] * t[2]];
    const view = [r[0], r[1], r[2], 0, r[4], r[5], r[6], 0, r[8], r[9], r[10], 0,
      tr[0], tr[1], tr[2] - this.distance, 1];
    const p = [f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) / (near - far), -1, 0, 0, (2 * far * near) / (near - far), 0];
    const m = new Float32Array(16);
    for (let c = 0; c < 4; c++) for (let row = 0; row < 4; row++) {
      let s = 0;
      for (let k = 0; k < 4; k++) s += p[k * 4 + row] * view[c * 4 + k];
      m[c * 4 + row] = s;
    }
    return m;
  }

  // Where point k is drawn, in CSS pixels from the canvas's top left; null behind the viewer.
  screenOf(k, m = this.matrix()) {
    const x = this.pos[3 * k], y = this.pos[3 * k + 1], z = this.pos[3 * k + 2];
    const w = m[3] * x + m[7] * y + m[11] * z + m[15];
    if (!(w > 0)) return null;
    const u = (m[0] * x + m[4] * y + m[8] * z + m[12]) / w, v = (m[1] * x + m[5] * y + m[9] * z + m[13]) / w;
    return [(u + 1) / 2 * this.canvas.clientWidth, (1 - v) / 2 * this.canvas.clientHeight, w];
  }

  // The nearest drawn point within a few pixels of (x, y), the front one where several
  // are: {x, y, z} in metres (optical frame) and its pixel index; null where none is.
  pick(x, y) {
    const m = this.matrix(), reach = Math.max(4, this.pointSize * 1.5);
    let best = null, bestScore = Infinity;
    for (let k = 0; k < this.count; k++) {
      const s = this.screenOf(k, m);
      if (!s) continue;
      const d = Math.hypot(s[0] - x, s[1] - y);
      if (d > reach) continue;
      const score = d + s[2] * 2;  // nearer the viewer wins among close ones
      if (score < bestScore) { bestScore = score; best = k; }
    }
    if (best === null) return null;
    return { x: this.pos[3 * best], y: -this.pos[3 * best + 1], z: -this.pos[3 * best + 2], pixel: this.pixel[best] };
  }

  draw() {
    const gl = this.gl, program = this.program;
    gl.viewport(0, 0, this.canvas.width, this.canvas.height);
    gl.clearColor(0.07, 0.08, 0.09, 1);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    gl.enable(gl.DEPTH_TEST);
    gl.uniformMatrix4fv(gl.getUniformLocation(program, "view"), false, this.matrix());
    gl.uniform1f(gl.getUniformLocation(program, "size"), this.pointSize);
    const bind = (positions, colours) => {
      for (const [name, buffer] of [["position", positions], ["colour", colours]]) {
        const loc = gl.getAttribLocation(program, name);
        gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
        gl.enableVertexAttribArray(loc);
        gl.vertexAttribPointer(loc, 3, gl.FLOAT, false, 0, 0);
      }
    };
    bind(this.guideBuffers[0], this.guideBuffers[1]);
    gl.drawArrays(gl.LINES, 0, this.guideCount);
    bind(this.positionBuffer, this.colourBuffer);
    gl.drawArrays(gl.POINTS, 0, this.count);
  }
};
