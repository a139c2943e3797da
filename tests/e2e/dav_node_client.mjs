// Drives the npm `webdav` client against a running server, as the Python test directs: the job
// is one JSON argument (url, username, password, a scratch folder on this machine), the outcome
// one JSON line on standard output. The client's UNLOCK sends the token without brackets.
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'frontend', 'package.json'));
const { createClient } = await import(require.resolve('webdav'));

const job = JSON.parse(process.argv[2]);
const client = createClient(job.url, { username: job.username, password: job.password });
const out = {};
try {
  await client.createDirectory('/Notizen über');
  const body = Buffer.from('first ✓\n');
  await client.putFileContents('/Notizen über/tägliche.txt', body);
  out.listed = (await client.getDirectoryContents('/Notizen über')).map((e) => e.basename);
  out.read = (await client.getFileContents('/Notizen über/tägliche.txt', { format: 'text' }));
  const lock = await client.lock('/Notizen über/tägliche.txt');
  out.token = lock.token;
  // Held by the lock, a write without its token is refused; with it in an If header it goes.
  try {
    await client.putFileContents('/Notizen über/tägliche.txt', Buffer.from('blocked'));
    out.unlockedWrite = 'allowed';
  } catch (err) {
    out.unlockedWrite = err.status ?? String(err);
  }
  await client.putFileContents('/Notizen über/tägliche.txt', Buffer.from('second\n'), {
    headers: { If: `(<${lock.token}>)` },
  });
  await client.unlock('/Notizen über/tägliche.txt', lock.token);
  await client.copyFile('/Notizen über/tägliche.txt', '/Notizen über/Kopie.txt');
  await client.moveFile('/Notizen über/Kopie.txt', '/verschoben.txt');
  const quota = await client.getQuota();
  out.quota = quota ? { used: quota.used, available: quota.available } : null;
  out.exists = await client.exists('/verschoben.txt');
  await client.deleteFile('/verschoben.txt');
  out.afterDelete = await client.exists('/verschoben.txt');
  process.stdout.write(JSON.stringify(out) + '\n');
} catch (err) {
  process.stdout.write(JSON.stringify({ ...out, error: String(err), status: err.status }) + '\n');
  process.exit(1);
}
