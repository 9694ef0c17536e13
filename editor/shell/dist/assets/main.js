// Placeholder page: shows that the editor runs, reading everything through
// the command bridge.
const show = (id, text) => { document.getElementById(id).textContent = text; };
const fail = (e) => {
  const el = document.getElementById('error');
  el.hidden = false;
  el.textContent = String(e);
};
window.__tavik.invoke('qvx_app_info').then((info) => {
  show('product', info.product);
  show('version', info.version);
}, fail);
window.__tavik.invoke('mcp_info').then((mcp) => {
  show('mcp', mcp.url + (mcp.running ? '' : '（未运行）'));
}, fail);
