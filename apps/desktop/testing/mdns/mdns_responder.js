// A real mDNS responder for the namespace tests: announces one "_vantleconnect._tcp" service
// from the peer namespace until it is stopped.
//   node mdns_responder.js <interface address> <host name> <port> <instance name>
const { Bonjour } = require('bonjour-service');

const [iface, host, port, name] = process.argv.slice(2);
// Bound to the wildcard: a socket bound to the interface's own address hears no multicast query.
const bonjour = new Bonjour({ interface: iface, bind: '0.0.0.0' });
bonjour.publish({ name, type: 'vantleconnect', protocol: 'tcp', port: Number(port), host });
process.stdout.write('announcing\n');

const stop = () => {
  setTimeout(() => process.exit(0), 500);
  bonjour.unpublishAll(() => bonjour.destroy());
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
