'use strict';
// Every command of `tarvex`, in the order --help lists them. A command is a
// module of this folder that declares its name, its usage ({ synopsis,
// summary }), its arity ({ min, max, shape }: how many names it takes, and
// the words a usage error says), its options (GLOBAL_OPTIONS, or a parseArgs
// table of its own, parsed strictly) and run(options, { stopper, output }),
// which resolves to the exit code.
module.exports = [require('./read'), require('./write'), require('./watch'), require('./doctor'), require('./record'), require('./ui')];
