import { defineConfig } from 'vitest/config'
import react from '@vitejs/plugin-react'
import tailwindcss from '@tailwindcss/vite'
import { fileURLToPath } from 'node:url'

const src = fileURLToPath(new URL('./src', import.meta.url))

// The built folder is embedded into the desktop program file by file, so its
// shape is fixed: one entry script with the frame and the libraries, one
// script per page, one script with the pieces both pages share ("dialog"),
// one stylesheet, and the files of public/.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: { alias: { '@': src } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1000,
    rollupOptions: {
      output: {
        // Page chunks keep their module's name (the dashboard's module is
        // pages/dashboard/index.tsx); the one chunk both pages share is
        // "dialog", whichever module Rollup would name it after.
        chunkFileNames: (chunk) => {
          if (!chunk.isDynamicEntry) return 'assets/dialog-[hash].js'
          return `assets/${chunk.name === 'dashboard' ? 'index' : chunk.name}-[hash].js`
        },
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  server: { host: '127.0.0.1', port: 4001, strictPort: true },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    css: false,
    // The tests run beside other builds and tests; under a load of twice the
    // machine's cores a page test takes several times its usual second.
    testTimeout: 30000,
  },
})
