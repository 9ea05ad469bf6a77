import { createRouter, createWebHistory } from 'vue-router'

// Views load on demand so the entry chunk stays small as pages are added.
const HomeView = () => import('./views/HomeView.vue')

export const router = createRouter({
  history: createWebHistory(import.meta.env.BASE_URL),
  routes: [
    { path: '/', name: 'home', component: HomeView },
    // The backend answers every client path with index.html; unknown ones land on the home page.
    { path: '/:pathMatch(.*)*', redirect: { name: 'home' } },
  ],
})
