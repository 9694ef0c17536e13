// Placeholder page: shows that the editor runs, reading everything through
// the command bridge. The window has no frame of its own: the title bar
// below moves it, and its buttons minimise, maximise and close it.
const show = (id, text) => { document.getElementById(id).textContent = text; };
const fail = (e) => {
  const el = document.getElementById('error');
  el.hidden = false;
  el.textContent = String(e);
};
const windowOp = (op) => window.__tavik.invoke('plugin:window|' + op).catch(fail);
const bar = document.getElementById('titlebar');
bar.addEventListener('mousedown', (e) => {
  // A press on the bar (not on its buttons) moves the window; a double
  // click maximises or restores it.
  if (e.button !== 0 || e.target.closest('button')) return;
  if (e.detail === 2) windowOp('internal_toggle_maximize');
  else window.__tavik.invoke('plugin:window|start_dragging').catch(() => {});  // released already: no move
});
document.getElementById('minimize').addEventListener('click', () => windowOp('minimize'));
document.getElementById('maximize').addEventListener('click', () => windowOp('toggle_maximize'));
document.getElementById('close').addEventListener('click', () => windowOp('close'));
window.__tavik.invoke('qvx_app_info').then((info) => {
  show('product', info.product);
  show('version', info.version);
}, fail);
window.__tavik.invoke('mcp_info').then((mcp) => {
  show('mcp', mcp.url + (mcp.running ? '' : '（未运行）'));
}, fail);
