// The npm control point upnp-device-client, run by the media server's
// end-to-end test inside its network namespace. It browses the root, the
// root's metadata and the first container the root lists, asks for an object
// that does not exist (the fault must be readable), says how many connections
// its requests took, and last sends a body cut short. Every finding is one
// line on stdout.
//
// The client writes its requests with a single-quoted XML declaration, sends
// "Connection: close" on every action and parses every answer, a fault too
// (an empty one makes it throw).
//
// usage: node node_client.js <node_modules folder> <description URL> keep-alive|close
'use strict';

const http = require('http');
const path = require('path');

const [modules, descriptionUrl, mode] = process.argv.slice(2);
const DeviceClient = require(path.join(modules, 'upnp-device-client'));
const et = require(path.join(modules, 'elementtree'));

function say(...words) {
  process.stdout.write(words.join(' ') + '\n');
}

process.on('uncaughtException', (e) => {
  say('CRASH', String(e && e.stack || e).split('\n').slice(0, 3).join(' | '));
  process.exit(2);
});

// Counts the connections and requests of every call the client makes. With
// keep-alive the actions go out with "Connection: keep-alive" instead of the
// client's own "close", over one pooled connection.
class CountingAgent extends http.Agent {
  constructor(keepAlive) {
    super(keepAlive ? { keepAlive: true, maxSockets: 1 } : { keepAlive: false });
    this.keepAliveMode = keepAlive;
    this.made = 0; // connections
    this.calls = 0; // requests
    this.kept = 0; // requests sent over a connection kept from an earlier one
  }

  createConnection(options, callback) {
    this.made++;
    return super.createConnection(options, callback);
  }

  addRequest(request, options) {
    this.calls++;
    if (this.keepAliveMode && /close/i.test(String(request.getHeader('connection') || ''))) {
      request.setHeader('Connection', 'keep-alive');
    }
    request.on('response', () => {
      if (request.reusedSocket) this.kept++;
    });
    return super.addRequest(request, options);
  }
}

const agent = new CountingAgent(mode === 'keep-alive');
http.globalAgent = agent;

const client = new DeviceClient(descriptionUrl);

function call(action, params) {
  return new Promise((resolve, reject) => {
    client.callAction('ContentDirectory', action, params, (err, result) => (err ? reject(err) : resolve(result)));
  });
}

function browse(objectId, flag) {
  return call('Browse', {
    ObjectID: objectId,
    BrowseFlag: flag,
    Filter: '*',
    StartingIndex: 0,
    RequestedCount: 0,
    SortCriteria: '',
  });
}

// The objects of a DIDL-Lite Result: [{kind, id, title}].
function objects(result) {
  const root = et.parse(result).getroot();
  return root.getchildren().map((node) => ({
    kind: node.tag.replace(/^.*:/, ''),
    id: node.get('id'),
    title: node.findtext('dc:title'),
  }));
}

async function main() {
  const description = await new Promise((resolve, reject) =>
    client.getDeviceDescription((err, desc) => (err ? reject(err) : resolve(desc))));
  say('DEVICE', description.friendlyName);

  const root = await browse('0', 'BrowseDirectChildren');
  const listed = objects(root.Result);
  const containers = listed.filter((o) => o.kind === 'container');
  say('ROOT', root.NumberReturned, root.TotalMatches, listed.length, containers.length);

  const meta = await browse('0', 'BrowseMetadata');
  const self = objects(meta.Result);
  say('ROOT-META', meta.NumberReturned, self.length, self.length ? self[0].id : '-');

  if (containers.length) {
    const first = containers[0];
    const inside = await browse(first.id, 'BrowseDirectChildren');
    const children = objects(inside.Result);
    say('CONTAINER', inside.NumberReturned, inside.TotalMatches, children.length, first.title);
  }

  try {
    await browse('no-such-object', 'BrowseDirectChildren');
    say('NO-FAULT');
  } catch (e) {
    say('FAULT', e.statusCode, e.errorCode);
  }

  say('CONNECTIONS', agent.calls, agent.made, agent.kept);

  // The client gives the length of its body in characters, not bytes: a
  // value with one two-byte character cuts the body's last byte off, and the
  // server gets an envelope that does not end.
  try {
    await browse('0\u00e9', 'BrowseDirectChildren');
    say('NO-FAULT');
  } catch (e) {
    say('CUT', e.statusCode, e.errorCode);
  }
  agent.destroy();
  say('DONE');
}

main().catch((e) => {
  say('ERROR', e.code || '-', e.statusCode || '-', e.message);
  agent.destroy();
  process.exit(1);
});
