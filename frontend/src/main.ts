import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { DOCUMENT_TITLE } from './brand'
import { router } from './router'

document.title = DOCUMENT_TITLE

createApp(App).use(createPinia()).use(router).mount('#app')
