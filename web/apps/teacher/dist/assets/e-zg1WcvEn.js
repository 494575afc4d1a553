// Veltaro Teacher: a console of the native services. Everything the page
// does goes through window.__VELTARO_IPC__.invoke.
const ipc = window.__VELTARO_IPC__;
const probe = window.__VELTARO_PROBE__ || {};

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (key === 'onclick') node.addEventListener('click', value);
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

function text(value) {
  if (value instanceof ArrayBuffer) return `<${value.byteLength} bytes>`;
  return typeof value === 'string' ? value : JSON.stringify(value, null, 2);
}

function invoke(command, args) {
  if (!ipc) return Promise.reject('native bridge unavailable');
  return ipc.invoke(command, args || {});
}

const logView = el('pre', { class: 'log', id: 'log' });
function log(title, value, failed) {
  const line = el('div', { class: failed ? 'entry failed' : 'entry' }, el('strong', {}, title), ' ', text(value));
  logView.prepend(line);
}

// Runs one step and logs its answer; a rejection is logged and rethrown.
async function step(title, command, args) {
  try {
    const value = await invoke(command, args);
    log(title, value, false);
    return value;
  } catch (error) {
    log(title, error instanceof Error ? error.message : error, true);
    throw error;
  }
}

function base64OfText(value) {
  let binary = '';
  for (const byte of new TextEncoder().encode(value)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

// ------------------------------------------------------------ capabilities

const FAMILIES = [
  ['文件', 'native_file_capabilities'],
  ['打印', 'native_print_capabilities'],
  ['打印会话', 'native_ios_print_capabilities'],
  ['局域网', 'native_lan_capabilities'],
  ['扫描', 'native_scan_capabilities'],
  ['照片', 'native_photos_capabilities'],
  ['相机', 'native_camera_capabilities'],
  ['导出', 'native_export_capabilities'],
  ['分享', 'native_share_capabilities'],
  ['登录', 'native_apple_sign_in_capabilities'],
  ['凭据库', 'plugin:vault|vault_status'],
  ['推送', 'plugin:veltaro-push|status'],
];

function capabilityCard(name, command) {
  const status = el('span', { class: 'badge' }, '…');
  const body = el('pre', {}, '');
  const card = el('section', { class: 'card', 'data-command': command }, el('h3', {}, name, ' ', status),
                  el('code', {}, command), body);
  invoke(command).then(
    (value) => { status.textContent = '可用'; status.classList.add('ok'); body.textContent = text(value); },
    (error) => { status.textContent = '错误'; status.classList.add('failed'); body.textContent = text(error); });
  return card;
}

// ------------------------------------------------------------------ files

async function beginFileOperation() {
  return step('开始文件操作', 'native_begin_file_operation', { operationId: crypto.randomUUID() });
}

async function cancelFileOperation(op) {
  try {
    await invoke('native_cancel_file_operation', { operationId: op.operationId, generation: op.generation });
  } catch (_) {
    // Already finished or expired: nothing to release.
  }
}

async function saveSampleCsv() {
  const op = await beginFileOperation();
  try {
    const key = { operationId: op.operationId, generation: op.generation };
    const selection = await step('选择保存位置', 'native_select_save_target',
                                 { ...key, filename: 'sample.csv', kind: 'csv' });
    if (selection.status !== 'selected') return;
    const csv = '姓名,分数\n张三,95\n李四,88\n';
    await step('保存', 'native_commit_save', { ...key, ticket: selection.ticket, contentBase64: base64OfText(csv) });
  } finally {
    await cancelFileOperation(op);
  }
}

async function pickImages(gallery) {
  const op = await beginFileOperation();
  try {
    const key = { operationId: op.operationId, generation: op.generation };
    const selection = await step('选择图片', 'native_pick_images', key);
    gallery.replaceChildren();
    for (const file of selection.files || []) {
      const bytes = await invoke('native_read_selected_image', { ...key, ticket: file.ticket });
      const url = URL.createObjectURL(new Blob([bytes], { type: file.mime }));
      gallery.append(el('figure', {}, el('img', { src: url, alt: file.name }),
                        el('figcaption', {}, `${file.name} · ${file.byteLength} 字节`)));
    }
  } finally {
    await cancelFileOperation(op);
  }
}

// ------------------------------------------------------------ system HTTP

async function systemHttpFetch(url) {
  const id = crypto.randomUUID();
  await step('预留请求', 'plugin:system-http|prepare', { id });
  const response = await step('请求', 'plugin:system-http|fetch', {
    request: { id, url, method: 'GET', headers: [['Accept', 'application/json']], bodyBase64: null, timeoutMs: 15000 },
  });
  return response;
}

// ---------------------------------------------------------------- scanner

async function prepareScan(lan, device, item) {
  const scan = await step('开始扫描会话', 'native_scan_begin', {
    operationId: crypto.randomUUID(),
    discoveryOperationId: lan.operationId,
    discoveryGeneration: lan.generation,
    ticket: device.ticket,
  });
  const key = { operationId: scan.operationId, generation: scan.generation };
  const prepared = await step('准备扫描', 'native_scan_prepare', { ...key, preferredDpi: 300 });
  const p = prepared.profile;
  const profile = el('span', { class: 'profile' },
                     ` ${p.dpi} dpi ${p.colorMode} ${p.width}×${p.height} (${p.reason}) `);
  // This build keeps job submission closed: commit answers so, honestly.
  const commit = el('button', {
    onclick: () => step('提交扫描', 'native_scan_commit', { ...key, prepareTicket: prepared.prepareTicket })
      .catch(() => step('扫描状态', 'native_scan_status', key)).catch(() => {}),
  }, '提交扫描');
  item.append(profile, commit);
}

// Reads one candidate's capabilities document (its ticket is used up).
async function probeScanner(lan, device, view) {
  const probe = await step('读取能力', 'native_lan_probe',
                           { operationId: lan.operationId, generation: lan.generation, ticket: device.ticket });
  view.replaceChildren(el('div', {}, `${probe.byteLength} 字节 · SHA-256 ${probe.sha256}`), el('pre', {}, probe.xml));
  return probe;
}

async function findScanners(list, address) {
  const lan = await step('开始局域网会话', 'native_lan_begin', { operationId: crypto.randomUUID() });
  const key = { operationId: lan.operationId, generation: lan.generation };
  const found = address
    ? await step('手动地址', 'native_lan_manual_target', { ...key, address })
    : await step('查找扫描仪', 'native_lan_discover', key);
  list.replaceChildren();
  for (const device of found.devices || []) {
    const view = el('div', { class: 'probe' });
    const item = el('li', { 'data-ticket': device.ticket }, `${device.name} (${device.address}:${device.port}) `);
    item.append(el('button', { class: 'probe-button', onclick: () => probeScanner(lan, device, view).catch(() => {}) },
                   '读取能力'), ' ',
                el('button', { onclick: () => prepareScan(lan, device, item).catch(() => {}) }, '准备扫描'), view);
    list.append(item);
  }
  if (!list.children.length) list.append(el('li', {}, '未找到扫描仪'));
}

// ------------------------------------------------------------------ page

async function render(root) {
  const title = el('h1', {}, 'Veltaro Teacher');
  const version = el('span', { class: 'version', id: 'version' }, '');
  root.append(el('header', {}, title, version));

  Promise.all([invoke('plugin:app|name'), invoke('plugin:app|version')]).then(
    ([name, ver]) => { title.textContent = name; version.textContent = `版本 ${ver}`; },
    (error) => { version.textContent = text(error); });

  root.append(el('section', { class: 'card wide' }, el('h2', {}, '网页组件'), el('pre', { id: 'probe' }, text(probe))));

  const grid = el('div', { class: 'grid', id: 'capabilities' });
  for (const [name, command] of FAMILIES) grid.append(capabilityCard(name, command));
  root.append(el('h2', {}, '原生服务'), grid);

  const gallery = el('div', { class: 'gallery' });
  const urlInput = el('input', { type: 'url', placeholder: 'https://…/api/…', size: '40' });
  const addressInput = el('input', { type: 'text', placeholder: '192.168.1.20', size: '16', id: 'scanner-address' });
  const scanners = el('ul', { class: 'scanners', id: 'scanners' });
  const ignore = () => {};

  root.append(
    el('h2', {}, '操作'),
    el('div', { class: 'actions' },
       el('section', { class: 'card' }, el('h3', {}, '文件'),
          el('button', { onclick: () => saveSampleCsv().catch(ignore) }, '保存示例 CSV'), ' ',
          el('button', { onclick: () => pickImages(gallery).catch(ignore) }, '选择图片'), gallery),
       el('section', { class: 'card' }, el('h3', {}, '凭据库'),
          el('button', { onclick: () => step('凭据库状态', 'plugin:vault|vault_status').catch(ignore) }, '查看状态')),
       el('section', { class: 'card' }, el('h3', {}, '系统 HTTP'), urlInput, ' ',
          el('button', { onclick: () => systemHttpFetch(urlInput.value).catch(ignore) }, '预留并请求')),
       el('section', { class: 'card' }, el('h3', {}, '扫描仪'),
          el('button', { onclick: () => findScanners(scanners, '').catch(ignore) }, '查找扫描仪'), ' ', addressInput,
          ' ', el('button', { id: 'use-address', onclick: () => findScanners(scanners, addressInput.value).catch(ignore) },
                  '使用地址'),
          scanners)),
    el('h2', {}, '记录'), logView);
}

render(document.getElementById('app'));
