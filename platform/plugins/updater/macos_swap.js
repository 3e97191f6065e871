ObjC.import('stdlib');
function run(argv) {
  ObjC.bindFunction('renamex_np', ['int', ['char *', 'char *', 'unsigned int']]);
  return $.renamex_np(argv[0], argv[1], 2) === 0 ? 'swapped' : 'failed';
}
