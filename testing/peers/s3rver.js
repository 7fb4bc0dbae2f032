#!/usr/bin/env node
// S3-compatible object storage on loopback, for the network tests.
//   node s3rver.js --dir <data-dir> [--cert server.pem --key server.key] [--bucket name]...
// Listens on 127.0.0.1 on an ephemeral port (TLS when a certificate is given)
// and prints "PORT <n>" once ready. Addressing: "s3.localhost" is the storage
// host (path style) and "<bucket>.s3.localhost" the virtual host of a bucket.
// Its only key pair is S3RVER / S3RVER; it checks the access key id but not
// Signature Version 4 signatures, which s3_signing_front.py checks in front of it.
// Ends when its standard input closes.
'use strict';

const fs = require('fs');
const path = require('path');

const S3rver = require(path.join(__dirname, 'node', 'node_modules', 's3rver'));

const args = process.argv.slice(2);
const opts = { buckets: [] };
for (let i = 0; i < args.length; i += 2) {
  const key = args[i];
  const value = args[i + 1];
  if (value === undefined) {
    console.error(`missing value for ${key}`);
    process.exit(2);
  }
  if (key === '--cert') opts.cert = value;
  else if (key === '--key') opts.key = value;
  else if (key === '--dir') opts.dir = value;
  else if (key === '--bucket') opts.buckets.push(value);
  else {
    console.error(`unknown option ${key}`);
    process.exit(2);
  }
}
if (!opts.dir || !opts.cert !== !opts.key) {
  console.error('usage: s3rver.js --dir D [--cert F --key F] [--bucket NAME]...');
  process.exit(2);
}

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  ...(opts.cert ? { key: fs.readFileSync(opts.key), cert: fs.readFileSync(opts.cert) } : {}),
  silent: true,
  serviceEndpoint: 'localhost',
  directory: opts.dir,
  configureBuckets: opts.buckets.map(name => ({ name })),
});

server
  .run()
  .then(({ port }) => {
    process.stdout.write(`PORT ${port}\n`);
  })
  .catch(err => {
    console.error(err);
    process.exit(1);
  });

const stop = () => {
  server.close().finally(() => process.exit(0));
};
process.stdin.on('end', stop);
process.stdin.on('error', stop);
process.stdin.resume();
process.on('SIGTERM', stop);
