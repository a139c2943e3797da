// Uploads a file with tus-js-client against a running server, as the Python tests direct:
// the job is one JSON argument, the outcome one JSON line on standard output.
//
//   endpoint, token, file, chunkSize, metadata   what to upload where
//   uploadUrl                                    resume this upload instead of creating one
//   abortAt                                      byte counts at which the upload is aborted and
//                                                started again (resumed from the server's offset)
//   stopAt                                       a byte count at which it is aborted for good
//   parallel                                     pieces sent at once (concatenation)
//   terminate                                    an upload URL to terminate, nothing else
//   target, old                                  a file that must keep its old content (hex
//                                                sha256) at every interruption
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'frontend', 'package.json'));
const tus = require('tus-js-client');

const job = JSON.parse(process.argv[2]);
if (job.terminate) {
  tus.Upload.terminate(job.terminate, { headers: { 'X-Auth': job.token } }).then(
    () => {
      process.stdout.write(JSON.stringify({ terminated: job.terminate }) + '\n');
      process.exit(0);
    },
    (err) => {
      process.stdout.write(JSON.stringify({ error: String(err.message || err) }) + '\n');
      process.exit(0);
    },
  );
}
const data = job.terminate ? Buffer.alloc(0) : readFileSync(job.file);
const abortAt = [...(job.abortAt || [])];
const checks = [];
let resumes = 0;

function targetDigest() {
  if (!job.target || !existsSync(job.target)) return null;
  return createHash('sha256').update(readFileSync(job.target)).digest('hex');
}

function done(outcome) {
  process.stdout.write(JSON.stringify({ ...outcome, checks, resumes }) + '\n');
  process.exit(0);
}

const upload = new tus.Upload(data, {
  endpoint: job.endpoint,
  uploadUrl: job.uploadUrl || null,
  chunkSize: job.chunkSize,
  metadata: job.metadata || {},
  headers: { 'X-Auth': job.token },
  parallelUploads: job.parallel || 1,
  retryDelays: [0, 50, 100, 200],
  storeFingerprintForResuming: false,
  onChunkComplete(_size, accepted) {
    if (job.stopAt !== undefined && accepted >= job.stopAt) {
      upload.abort().then(() => done({ stopped: accepted, url: upload.url }));
      return;
    }
    if (abortAt.length && accepted >= abortAt[0]) {
      abortAt.shift();
      upload.abort().then(() => {
        checks.push(targetDigest());
        resumes += 1;
        upload.start();
      });
    }
  },
  onError(err) {
    done({ error: String(err && err.message ? err.message : err), url: upload.url });
  },
  onSuccess() {
    done({ url: upload.url });
  },
});
if (!job.terminate) upload.start();
