// Build of the page that every Tarvik window loads. The output must run under
// the shell's content security policy: one module script and one style sheet
// referenced from index.html, nothing inline, so that the policy's
// script-src can name the script files' hashes and nothing else. Each view is
// a chunk of its own (with its own style sheet), imported by the window that
// shows it; the program names every script file's hash.
import { defineConfig } from 'vite';

export default defineConfig({
  base: '/',
  // The development build of the program loads the page from here.
  server: { host: 'localhost', port: 5173, strictPort: true },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    // Font files below 4 KiB travel inside the style sheet as data: URLs
    // (the policy allows data: fonts); everything larger stays a file.
    assetsInlineLimit: 4096,
    // The preload polyfill would only add code; the engines that show the
    // page preload modules by themselves.
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
});
