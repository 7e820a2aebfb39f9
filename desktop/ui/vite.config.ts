import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// The program carries dist/ as its asset table, so the build must give exactly one script module,
// one style sheet and the font files, with nothing inlined into the page.
export default defineConfig({
  plugins: [preact()],
  base: '/',
  server: { host: '127.0.0.1', port: 3020, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        // The style sheet is named after the page, like the script module.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
});
