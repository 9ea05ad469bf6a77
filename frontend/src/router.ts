import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'

// Views load on first use so the entry chunk carries only the frame.
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'Home', component: () => import('./views/HomeView.vue') },
  { path: '/book/:slug/workbench', name: 'Workbench', component: () => import('./views/WorkbenchView.vue') },
  // Character scheduler simulator (debug).
  { path: '/debug/scheduler', name: 'CharacterSchedulerSimulator', component: () => import('./views/debug/CharacterSchedulerSimulator.vue') },
]

export const router = createRouter({
  history: createWebHistory(import.meta.env.BASE_URL),
  routes,
})
