/// <reference types="vitest/config" />
import vue from '@vitejs/plugin-vue'
import { defineConfig } from 'vite'

// The unit tests show times in the authors' zone on every machine. Set here, before the test threads start:
// a thread cannot change the zone for itself.
process.env.TZ = 'Asia/Shanghai'

export default defineConfig({
  // The backend serves the build at the site root and its files under /assets.
  base: '/',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // Each file still runs alone, in a thread rather than a process of its own: a third less CPU.
    pool: 'threads',
  },
})
