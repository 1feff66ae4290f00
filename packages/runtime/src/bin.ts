#!/usr/bin/env node
// Placeholder entry; the stand-in runtime grows from here.
console.error('corvane-runtime: not built yet')
process.exit(1)
