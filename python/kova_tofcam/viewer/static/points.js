"use strict";
// A small WebGL point renderer with orbit (drag) and zoom (wheel) for organized point
// clouds in the camera's optical frame (x right, y down, z forward, metres).
window.KovaPoints = class {
  constructor(canvas) {
    this.canvas = canvas;
    const gl = (this.gl = canvas.getContext("webgl", { antialias: false }));
    if (!gl) throw new Error("WebGL is not available");
    const shader = (type, text) => {
      const s = gl.createShader(type);
      gl.shaderSource(s, text);
      gl.compileShader(s);
      return s;
    };
    const program = gl.createProgram();
    gl.attachShader(program, shader(gl.VERTEX_SHADER, `
      attribute vec3 position; attribute vec3 colour; uniform mat4 view; varying vec3 tint;
      void main() { gl_Position = view * vec4(position, 1.0); gl_PointSize = 2.0; tint = colour; }`));
    gl.attachShader(program, shader(gl.FRAGMENT_SHADER, `
      precision mediump float; varying vec3 tint; void main() { gl_FragColor = vec4(tint, 1.0); }`));
    gl.linkProgram(program);
    gl.useProgram(program);
    this.program = program;
    this.positionBuffer = gl.createBuffer();
    this.colourBuffer = gl.createBuffer();
    this.yaw = 0; this.pitch = 0; this.distance = 2.5; this.target = [0, 0, 1.5];
    this.count = 0;
    let drag = null;
    canvas.addEventListener("mousedown", (e) => { drag = [e.clientX, e.clientY]; });
    window.addEventListener("mouseup", () => { drag = null; });
    window.addEventListener("mousemove", (e) => {
      if (!drag) return;
      this.yaw += (e.clientX - drag[0]) * 0.01;
      this.pitch = Math.max(-1.5, Math.min(1.5, this.pitch + (e.clientY - drag[1]) * 0.01));
      drag = [e.clientX, e.clientY];
      this.draw();
    });
    canvas.addEventListener("wheel", (e) => {
      e.preventDefault();
      this.distance = Math.max(0.2, Math.min(20, this.distance * Math.exp(e.deltaY * 0.001)));
      this.draw();
    }, { passive: false });
  }

  // points: Float32Array of x, y, z per pixel (NaN for none); distance: the mm image
  // used for colour, coloured over lo..hi with the 255-entry RGB table lut.
  update(points, distance, lo, hi, lut) {
    const n = distance.length, pos = new Float32Array(n * 3), col = new Float32Array(n * 3);
    let k = 0, sum = 0;
    for (let i = 0; i < n; i++) {
      const x = points[3 * i], y = points[3 * i + 1], z = points[3 * i + 2];
      if (!(z > 0)) continue;
      pos[3 * k] = x; pos[3 * k + 1] = -y; pos[3 * k + 2] = -z;  // optical frame to GL
      let t = ((distance[i] - lo) / (hi - lo)) * 254;
      t = t < 0 ? 0 : t > 254 ? 254 : t;
      const c = 3 * ((t + 0.5) | 0);
      col[3 * k] = lut[c] / 255; col[3 * k + 1] = lut[c + 1] / 255; col[3 * k + 2] = lut[c + 2] / 255;
      sum += z;
      k++;
    }
    if (k && this.count === 0) this.target = [0, 0, sum / k];
    this.count = k;
    const gl = this.gl;
    gl.bindBuffer(gl.ARRAY_BUFFER, this.positionBuffer);
    gl.bufferData(gl.ARRAY_BUFFER, pos.subarray(0, 3 * k), gl.DYNAMIC_DRAW);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.colourBuffer);
    gl.bufferData(gl.ARRAY_BUFFER, col.subarray(0, 3 * k), gl.DYNAMIC_DRAW);
    this.draw();
  }

  matrix() {
    // Perspective * orbit around the target (column-major for WebGL).
    const aspect = this.canvas.width / this.canvas.height, f = 1 / Math.tan(0.5), near = 0.05, far = 50;
    const cy = Math.cos(this.yaw), sy = Math.sin(this.yaw), cp = Math.cos(this.pitch), sp = Math.sin(this.pitch);
    const r = [cy, sy * sp, -sy * cp, 0, 0, cp, sp, 0, sy, -cy * sp, cy * cp, 0];
    const t = [0, 0, this.target[2]];
    const rot = (v) => [r[0] * v[0] + r[4] * v[1] + r[8] * v[2], r[1] * v[0] + r[5] * v[1] + r[9] * v[2],
      r[2] * v[0] + r[6] * v[1] + r[10] * v[2]];
    const tr = rot(t);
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

  draw() {
    const gl = this.gl, program = this.program;
    gl.viewport(0, 0, this.canvas.width, this.canvas.height);
    gl.clearColor(0.07, 0.08, 0.09, 1);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    gl.enable(gl.DEPTH_TEST);
    gl.uniformMatrix4fv(gl.getUniformLocation(program, "view"), false, this.matrix());
    for (const [name, buffer] of [["position", this.positionBuffer], ["colour", this.colourBuffer]]) {
      const loc = gl.getAttribLocation(program, name);
      gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
      gl.enableVertexAttribArray(loc);
      gl.vertexAttribPointer(loc, 3, gl.FLOAT, false, 0, 0);
    }
    gl.drawArrays(gl.POINTS, 0, this.count);
  }
};
