// The microphone's level as 36 rounded bars, drawn on every animation frame
// while a voice question is recorded. Quiet bars ripple with an idle wave.
import { useEffect, useRef } from 'react';
import styles from './Overlay.module.css';

const BARS = 36;
const BINS = 64;

export function VoiceVisualizer({ stream }: { stream: MediaStream }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const canvas = canvasRef.current;
    const drawing = canvas?.getContext('2d');
    if (!canvas || !drawing) return;
    const audio = new AudioContext();
    const analyser = audio.createAnalyser();
    analyser.fftSize = BINS * 2;
    analyser.smoothingTimeConstant = 0.82;
    const source = audio.createMediaStreamSource(stream);
    source.connect(analyser); // nothing goes to the speakers
    const bins = new Uint8Array(analyser.frequencyBinCount);
    const ratio = window.devicePixelRatio || 1;

    const fit = () => {
      const box = canvas.getBoundingClientRect();
      canvas.width = Math.round(box.width * ratio);
      canvas.height = Math.round(box.height * ratio);
    };
    fit();
    const watcher = new ResizeObserver(fit);
    watcher.observe(canvas);

    const colour = getComputedStyle(canvas).getPropertyValue('--accent').trim() || '#38bdf8';
    let phase = 0;
    let frame = 0;
    const draw = () => {
      analyser.getByteFrequencyData(bins);
      const { width, height } = canvas;
      drawing.clearRect(0, 0, width, height);
      phase += 0.035;
      const gap = 2 * ratio;
      const barWidth = Math.max(2 * ratio, (width - (BARS + 1) * gap) / BARS);
      const middle = height / 2;
      drawing.fillStyle = colour;
      for (let i = 0; i < BARS; i++) {
        let level = bins[Math.floor((i / BARS) * BINS * 0.55)] / 255;
        if (level < 0.04) level = (Math.sin(phase + (i / BARS) * 2 * Math.PI) * 0.5 + 0.5) * 0.08;
        const t = (i / (BARS - 1)) * 2 - 1;
        const envelope = 1 - 0.45 * t * t;
        const half = Math.max(2 * ratio, level * middle * 1.75 * envelope);
        drawing.globalAlpha = 0.35 + 0.65 * level;
        drawing.beginPath();
        drawing.roundRect(gap + i * (barWidth + gap), middle - half, barWidth, 2 * half, Math.min(barWidth / 2, half));
        drawing.fill();
      }
      drawing.globalAlpha = 1;
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);

    return () => {
      cancelAnimationFrame(frame);
      watcher.disconnect();
      source.disconnect();
      void audio.close();
    };
  }, [stream]);

  return <canvas ref={canvasRef} className={styles.visualizer} aria-hidden />;
}
