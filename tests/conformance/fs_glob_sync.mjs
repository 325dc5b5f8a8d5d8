// fs with globSync, which Node 20's fs lacks (Node 22 has it), for the one use the conformance
// suite makes of it: every file of a name below a folder ("**/checks.json").
import fs from 'node:fs';
import path from 'node:path';

export * from 'node:fs';
export default fs;

export function globSync(pattern, {cwd = process.cwd()} = {}) {
  const m = /^\*\*\/([^*?[\]{}/]+)$/.exec(pattern);
  if (!m) throw new Error(`globSync: only "**/<name>" patterns are served here, not ${pattern}`);
  const found = [];
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(cwd, rel), {withFileTypes: true})) {
      const p = rel ? path.join(rel, e.name) : e.name;
      if (e.isDirectory()) {
        walk(p);
      } else if (e.name === m[1]) {
        found.push(p);
      }
    }
  };
  walk('');
  return found;
}
