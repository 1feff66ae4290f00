import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { markHiddenPage } from './composables/pageVisibility'
import { createAppRouter } from './router'
import './styles/main.css'

markHiddenPage()
createApp(App).use(createPinia()).use(createAppRouter()).mount('#app')
