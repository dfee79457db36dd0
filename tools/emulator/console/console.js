// The emulator's web console. It only calls the sender API's JSON endpoints
// (so a script can do all it does), polls them for devices and events, and
// puts every text it gets into the page as text, never as markup.
'use strict';

const kDevicePeriodMs = 1000;
const kEventPeriodMs = 500;
const kKeptEvents = 1000;

let faults = [];
let nextEvent = 0;

async function call(method, path, body) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  let answer = {};
  try {
    answer = await response.json();
  } catch (e) {
    answer = { error: 'the reply is not JSON (' + response.status + ')' };
  }
  return { ok: response.ok, status: response.status, body: answer };
}

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

function showResult(node, text, failed) {
  node.textContent = text;
  node.classList.toggle('error', failed);
}

function setStatus(up, text) {
  const node = document.getElementById('status');
  node.textContent = text;
  node.classList.toggle('down', !up);
}

function list(items) {
  return Array.isArray(items) ? items.join(', ') : '';
}

// The listing carries the newest ids of a history and the count of all.
function history(ids, count, className) {
  const shown = Array.isArray(ids) ? ids : [];
  const cell = element('td', (count > shown.length ? '…, ' : '') + list(shown), className);
  if (count !== undefined) cell.title = count + ' in all';
  return cell;
}

function faultButtons(device) {
  const cell = element('td', undefined, 'faults');
  for (const name of faults) {
    const button = element('button', name);
    button.type = 'button';
    button.dataset.fault = name;
    button.disabled = !device.connected;
    button.addEventListener('click', () => triggerFault(device.userId, name));
    cell.appendChild(button);
  }
  return cell;
}

function deviceRow(device) {
  const row = document.createElement('tr');
  row.dataset.userId = device.userId;
  const user = element('td', device.userId, 'user-id');
  user.title = 'push to this device';
  user.addEventListener('click', () => {
    document.getElementById('target-kind').value = 'userId';
    document.getElementById('target-value').value = device.userId;
  });
  row.appendChild(user);
  row.appendChild(element('td', device.deviceId || '', 'device'));
  row.appendChild(element('td', device.packageName ? device.appId + ' ' + device.packageName : '', 'app'));
  row.appendChild(element('td', device.connected ? 'yes' : 'no', 'connected ' + (device.connected ? 'yes' : 'no')));
  row.appendChild(element('td', device.registered ? device.regId : '', 'reg-id'));
  row.appendChild(element('td', list(device.topics), 'topics'));
  row.appendChild(element('td', list(device.aliases), 'aliases'));
  row.appendChild(history(device.delivered, device.deliveredCount, 'delivered'));
  row.appendChild(history(device.acknowledged, device.acknowledgedCount, 'acknowledged'));
  row.appendChild(element('td', String(device.redeliveredCount || 0), 'redelivered'));
  row.appendChild(faultButtons(device));
  return row;
}

async function refreshDevices() {
  try {
    const answer = await call('GET', '/v1/devices');
    if (!answer.ok) throw new Error(answer.body.error || String(answer.status));
    const devices = answer.body.devices || [];
    document.querySelector('#devices tbody').replaceChildren(...devices.map(deviceRow));
    document.getElementById('no-devices').hidden = devices.length > 0;
    setStatus(true, 'connected to the sender API');
  } catch (e) {
    setStatus(false, 'the sender API does not answer: ' + e.message);
  }
  setTimeout(refreshDevices, kDevicePeriodMs);
}

function eventLine(entry) {
  // GETs are mostly this page's own polling; shown only when asked for.
  const item = element('li', undefined, entry.event === 'api.request' && entry.method === 'GET' ? 'read' : '');
  item.dataset.event = entry.event;
  item.appendChild(element('span', String(entry.time || '').replace(/^.*T/, ''), 'time'));
  item.appendChild(element('span', entry.event, 'name'));
  const rest = {};
  for (const key of Object.keys(entry)) {
    if (key !== 'time' && key !== 'event' && key !== 'seq') rest[key] = entry[key];
  }
  item.appendChild(element('span', JSON.stringify(rest), 'fields'));
  return item;
}

async function refreshEvents() {
  try {
    const answer = await call('GET', '/v1/events?after=' + nextEvent);
    if (answer.ok) {
      const view = document.getElementById('events');
      if (answer.body.missed > 0) {
        view.appendChild(element('li', '… ' + answer.body.missed + ' older event(s) no longer kept', 'missed'));
      }
      for (const entry of answer.body.events) view.appendChild(eventLine(entry));
      while (view.childElementCount > kKeptEvents) view.firstElementChild.remove();
      if (answer.body.events.length > 0 && document.getElementById('follow').checked) {
        view.scrollTop = view.scrollHeight;
      }
      nextEvent = answer.body.next;
    }
  } catch (e) {
    // refreshDevices reports an unreachable API; the next poll tries again.
  }
  setTimeout(refreshEvents, kEventPeriodMs);
}

async function triggerFault(userId, name) {
  const node = document.getElementById('fault-result');
  try {
    const answer = await call('POST', '/v1/devices/' + encodeURIComponent(userId) + '/faults', { fault: name });
    showResult(node, answer.ok ? name + ' sent to ' + userId : answer.status + ': ' + answer.body.error, !answer.ok);
  } catch (e) {
    showResult(node, 'the sender API does not answer: ' + e.message, true);
  }
}

// The form as the body of POST /v1/messages; members left empty are not sent.
function messageBody() {
  const body = {};
  body[document.getElementById('target-kind').value] = document.getElementById('target-value').value;
  body.payload = document.getElementById('payload').value;
  const category = document.getElementById('category').value;
  if (category !== '') body.category = category;
  for (const [id, member] of [['notify-type', 'notifyType'], ['pass-through', 'passThrough']]) {
    const text = document.getElementById(id).value.trim();
    // Anything but a number goes as text, so that the API names the problem.
    if (text !== '') body[member] = /^-?\d+$/.test(text) ? Number(text) : text;
  }
  body.needAck = document.getElementById('need-ack').checked;
  return body;
}

async function sendMessage(event) {
  event.preventDefault();
  const node = document.getElementById('send-result');
  delete node.dataset.messageId;
  try {
    const answer = await call('POST', '/v1/messages', messageBody());
    if (!answer.ok) {
      showResult(node, answer.status + ': ' + answer.body.error, true);
      return;
    }
    const reached = answer.body.deliveredTo || [];
    node.dataset.messageId = answer.body.messageId;
    showResult(node, answer.body.messageId + (reached.length > 0 ? ' delivered to ' + reached.join(', ')
                                                                   : ' reached no device (offline, or no registered app)'),
               reached.length === 0);
  } catch (e) {
    showResult(node, 'the sender API does not answer: ' + e.message, true);
  }
}

async function start() {
  document.getElementById('send-form').addEventListener('submit', sendMessage);
  document.getElementById('show-reads').addEventListener('change', (event) => {
    document.getElementById('events').classList.toggle('hide-reads', !event.target.checked);
  });
  try {
    const answer = await call('GET', '/v1/faults');
    if (answer.ok) faults = answer.body.faults;
  } catch (e) {
    // Without the list the rows get no fault buttons; devices still show.
  }
  refreshDevices();
  refreshEvents();
}

start();
