import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

import { build_character } from './character.js';
import { draw_icon } from './icon.js';
import { write_vrm0 } from './vrm0.js';
import { write_vrm1 } from './vrm1.js';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

function write(path, bytes) {
  const full = join(repo, path);
  mkdirSync(dirname(full), { recursive: true });
  writeFileSync(full, bytes);
  console.log(`${relative(repo, full)}: ${bytes.length} bytes`);
}

const character = build_character();
write('web/public/model.vrm', write_vrm0(character));
write('web/public/ai.vrm', write_vrm1(character));
write('web/public/icon.png', draw_icon(790));
write('src/shell/icons/icon-32.png', draw_icon(32));
