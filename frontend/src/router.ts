import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import { aiInvocationDebug } from './lib/debugFlags'

// Views load on first use so the entry chunk carries only the frame.
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'Home', component: () => import('./views/HomeView.vue') },
  { path: '/book/:slug/workbench', name: 'Workbench', component: () => import('./views/WorkbenchView.vue') },
  // The book's character network and relation graphs, drawn from its knowledge facts.
  { path: '/book/:slug/cast', name: 'Cast', component: () => import('./views/CastView.vue') },
  { path: '/book/:slug/characters', name: 'CharacterGraph', component: () => import('./views/CharacterGraphView.vue') },
  {
    path: '/book/:slug/location-graph',
    name: 'LocationGraph',
    component: () => import('./views/LocationGraphView.vue'),
  },
  // One chapter on its own page. Every id reaches the view, which sends an invalid one back to the workbench.
  { path: '/book/:slug/chapter/:id', name: 'Chapter', component: () => import('./views/ChapterView.vue') },
  // Character scheduler simulator (debug).
  {
    path: '/debug/scheduler',
    name: 'CharacterSchedulerSimulator',
    component: () => import('./views/debug/CharacterSchedulerSimulator.vue'),
  },
]

// Debug builds only: open any AI session by id in the review panel.
if (aiInvocationDebug()) {
  routes.push({
    path: '/debug/ai-invocation',
    name: 'AIInvocationOpener',
    component: () => import('./views/debug/AIInvocationOpener.vue'),
  })
}

// Any other address is the not-found page.
routes.push({ path: '/:pathMatch(.*)*', name: 'NotFound', component: () => import('./views/NotFoundView.vue') })

export const router = createRouter({
  history: createWebHistory(import.meta.env.BASE_URL),
  routes,
})
