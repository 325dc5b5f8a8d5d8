// Preloaded with `node --import` for conformance suite releases that import fs.globSync: their
// imports of "fs" get fs_glob_sync.mjs, which adds it; nothing else changes.
import {register} from 'node:module';

const shim = new URL('./fs_glob_sync.mjs', import.meta.url).href;
register('data:text/javascript,' + encodeURIComponent(`
export async function resolve(specifier, context, next) {
  if ((specifier === 'fs' || specifier === 'node:fs') &&
      context.parentURL?.includes('/@modelcontextprotocol/conformance/')) {
    return {url: ${JSON.stringify(shim)}, shortCircuit: true};
  }
  return next(specifier, context);
}`));
