// The module's one logger, shared by every class: subsystem "sh.corvane.drive", category "fs".
// Dynamic text is marked public so that it can be read in the system log.
import os

let log = Logger(subsystem: "sh.corvane.drive", category: "fs")
