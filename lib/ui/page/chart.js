'use strict';
// A chart of one or more numeric variables' histories, with uPlot. Each
// value holds until the next, so the lines are steps, and the series share
// one time axis: every series is carried forward to every time of the others.
(function () {
  const COLORS = ['#2563eb', '#dc2626', '#16a34a', '#9333ea', '#ea580c', '#0891b2', '#be185d', '#4d7c0f'];
  const NUMBER = /^\s*-?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?\s*$/i;

  const numeric = (value) => typeof value === 'string' && NUMBER.test(value);

  // [times in s, series...] from { name: [{ t, value }] }; a failure is a gap.
  function align(names, histories) {
    const times = [...new Set(names.flatMap((name) => (histories.get(name) || []).map((p) => p.t)))].sort((a, b) => a - b);
    const columns = names.map((name) => {
      const points = histories.get(name) || [];
      const out = new Array(times.length);
      let j = -1;
      for (let i = 0; i < times.length; i++) {
        while (j + 1 < points.length && points[j + 1].t <= times[i]) j++;
        const p = j >= 0 ? points[j] : null;
        out[i] = p && numeric(p.value) ? Number(p.value) : null;
      }
      return out;
    });
    return [times.map((t) => t / 1000), ...columns];
  }

  class Chart {
    constructor(container, names, onClose) {
      this.names = names;
      this.root = document.createElement('div');
      this.root.className = 'chart';
      const title = document.createElement('div');
      title.className = 'chart-title';
      this.label = document.createElement('span');
      const close = document.createElement('button');
      close.type = 'button';
      close.textContent = '×';
      close.title = 'remove this chart';
      close.addEventListener('click', (e) => {
        e.stopPropagation();
        onClose(this);
      });
      title.append(this.label, close);
      this.body = document.createElement('div');
      this.root.append(title, this.body);
      container.append(this.root);
      this.plot = null;
    }

    has(name) {
      return this.names.includes(name);
    }

    toggle(name) {
      this.names = this.has(name) ? this.names.filter((n) => n !== name) : [...this.names, name];
      this.rebuild();
    }

    rebuild() {
      if (this.plot) this.plot.destroy();
      this.plot = null;
      this.label.textContent = this.names.length ? this.names.join(', ') : 'tick "Chart" beside a numeric variable';
    }

    draw(histories) {
      if (this.names.length === 0) {
        this.rebuild();
        return;
      }
      const data = align(this.names, histories);
      const width = Math.max(300, this.body.clientWidth || 500);
      if (!this.plot) {
        this.label.textContent = this.names.join(', ');
        this.plot = new uPlot({
          width,
          height: 220,
          series: [{}, ...this.names.map((name, i) => ({ label: name, stroke: COLORS[i % COLORS.length], width: 2, paths: uPlot.paths.stepped({ align: 1 }), spanGaps: false }))],
          axes: [{}, { size: 60 }],
          scales: { x: { time: true } },
          legend: { live: true },
        }, data, this.body);
      } else {
        if (this.plot.width !== width) this.plot.setSize({ width, height: 220 });
        this.plot.setData(data);
      }
    }

    remove() {
      if (this.plot) this.plot.destroy();
      this.root.remove();
    }
  }

  window.TarvexChart = { Chart, numeric };
})();
