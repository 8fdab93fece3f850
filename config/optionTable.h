// The one table of configuration options: every file key with its scope, type, family name,
// getter, default, flags and per-stream rule. The config class generates its value members and
// accessor families from it, its constructor registers the keys in this order, and the reload
// compares a stream by its per-stream rows (applyStreamUpdates.cpp). Read-only data.
//
// OPT(key, scope, type, family, getter, default, deferred, kind, stream)
//   key      the lower-case file key
//   scope    G server-wide, S per stream (indexed by the number after "_" in the file)
//   type     b bool, i int (signed 32-bit), u unsigned long (unsigned 32-bit), d double, t text
//   family   the name the accessor family is built on (fetch_<family>, assign_<family>, ...)
//   getter   the name of the value getter
//   default  the built-in default
//   deferred 1: setOption keeps the change for the rewritten file instead of applying it
//   kind     standard: setOption accepts it; fileOnly: set only by the file and the reload
//   stream   how a per-stream option's value for a stream is found, which gives its
//            effective_<family>(id) getter, and the bit the reload reports its change with
//            (0: the reload does not compare it); none for a server-wide option:
//              own(bit)                  the stream's own value; no server-wide one stands in
//              whenSet(getter, bit)      the stream's value when the file sets it for the
//                                        stream, whatever it is, else the server-wide getter's
//              whenNotEmpty(getter, bit) the stream's value unless it is empty, else the
//                                        server-wide getter's (an empty password or key is
//                                        no value)
// ALIAS(key, original)
//   a second key of the option listed above under the original key: same accessors, flags
//
// ypaddr defaults to a name in the reserved .invalid domain, which never resolves: a server
// must be given its directory host before it can be listed anywhere.
#pragma once

#define KX_CONFIG_OPTIONS(OPT, ALIAS)                                                              \
    OPT(configrewrite, G, b, configRewrite, configRewrite, 0, 0, standard, none)                   \
    OPT(log, G, b, log, _log, 1, 1, standard, none)                                                \
    OPT(screenlog, G, b, screenLog, _screenLog, 1, 1, standard, none)                              \
    OPT(logfile, G, t, logFile, logFile, "/tmp/kx_serv.log", 1, standard, none)                    \
    OPT(namelookups, G, b, nameLookups, nameLookups, 0, 0, standard, none)                         \
    OPT(portbase, G, i, portBase, portBase, 8000, 0, standard, none)                               \
    OPT(autodumpsourcetime, G, i, autoDumpSourceTime, autoDumpSourceTime, 30, 0, standard, none)   \
    OPT(maxheaderlinesize, G, u, maxHeaderLineSize, maxHeaderLineSize, 2048, 0, standard, none)    \
    OPT(maxheaderlinecount, G, u, maxHeaderLineCount, maxHeaderLineCount, 100, 0, standard, none)  \
    OPT(password, G, t, password, password, "", 0, standard, none)                                 \
    OPT(adminpassword, G, t, adminPassword, adminPassword, "", 0, standard, none)                  \
    OPT(buffertype, G, i, bufferType, bufferType, 0, 0, standard, none)                            \
    OPT(fixedbuffersize, G, u, fixedBufferSize, fixedBufferSize, 1048576, 0, standard, none)       \
    OPT(adaptivebuffersize, G, d, adaptiveBufferSize, adaptiveBufferSize, 1, 0, standard, none)    \
    OPT(bufferhardlimit, G, u, bufferHardLimit, bufferHardLimit, 16777216, 0, standard, none)      \
    OPT(metainterval, G, i, metaInterval, metaInterval, 8192, 0, standard, none)                   \
    OPT(introfile, G, t, introFile, introFile, "", 0, standard, none)                              \
    OPT(backupfile, G, t, backupFile, backupFile, "", 0, standard, none)                           \
    OPT(specialfiletmpdir, G, t, specialFileTmpDir, specialFileTmpDir, "/tmp/", 0, standard, none) \
    OPT(maxspecialfilesize, G, u, maxSpecialFileSize, maxSpecialFileSize, 30000000, 0, standard,   \
        none)                                                                                      \
    OPT(quilcipherkey, G, t, quilCipherKey, quilCipherKey, "quodle", 0, standard, none)            \
    OPT(w3cenable, G, b, w3cEnable, w3cEnable, 1, 0, standard, none)                               \
    OPT(w3clog, G, t, w3cLog, w3cLog, "kx_w3c.log", 0, standard, none)                             \
    OPT(relayport, G, i, relayPort, relayPort, 80, 0, fileOnly, none)                              \
    OPT(relayserver, G, t, relayServer, relayServer, "", 0, fileOnly, none)                        \
    OPT(relayreconnecttime, G, i, relayReconnectTime, relayReconnectTime, 30, 0, standard, none)   \
    OPT(maxhttpredirects, G, i, maxHTTPRedirects, maxHTTPRedirects, 5, 0, standard, none)          \
    OPT(allowrelay, G, b, allowRelay, allowRelay, 1, 0, standard, none)                            \
    OPT(allowpublicrelay, G, b, allowPublicRelay, allowPublicRelay, 1, 0, standard, none)          \
    OPT(streamid, S, u, stream_ID, stream_ID, 1, 0, fileOnly, own(0))                              \
    OPT(streamauthhash, S, t, stream_authHash, stream_authHash, "", 0, fileOnly, own(0x1))         \
    OPT(streampath, S, t, stream_path, stream_path, "", 0, fileOnly, own(0x2))                     \
    OPT(streamrelayurl, S, t, stream_relayURL, stream_relayURL, "", 0, fileOnly, own(0x4))         \
    OPT(streammaxuser, S, u, stream_maxUser, stream_maxUser, 0, 0, fileOnly, own(0x8))             \
    OPT(streampassword, S, t, stream_password, stream_password, "", 0, fileOnly,                   \
        whenNotEmpty(password, 0x10))                                                              \
    OPT(streamadminpassword, S, t, stream_adminPassword, stream_adminPassword, "", 0, fileOnly,    \
        whenNotEmpty(adminPassword, 0x20))                                                         \
    OPT(streampublicserver, S, t, stream_publicServer, stream_publicServer, "", 0, fileOnly,       \
        whenNotEmpty(publicServer, 0x40))                                                          \
    OPT(streamallowrelay, S, b, stream_allowRelay, stream_allowRelay, 1, 0, standard,              \
        whenSet(allowRelay, 0x80))                                                                 \
    OPT(streamallowpublicrelay, S, b, stream_allowPublicRelay, stream_allowPublicRelay, 1, 0,      \
        standard, whenSet(allowPublicRelay, 0x100))                                                \
    OPT(streamriponly, S, b, stream_ripOnly, stream_ripOnly, 0, 0, standard,                       \
        whenSet(ripOnly, 0x200))                                                                   \
    OPT(streamautodumpsourcetime, S, i, stream_autoDumpSourceTime, stream_autoDumpSourceTime, 30,  \
        0, standard, whenSet(autoDumpSourceTime, 0x400))                                           \
    OPT(streamautodumpusers, S, b, stream_autoDumpUsers, stream_autoDumpUsers, 0, 0, standard,     \
        whenSet(autoDumpUsers, 0x800))                                                             \
    OPT(streamlistenertime, S, u, stream_listenerTime, stream_listenerTime, 0, 0, standard,        \
        whenSet(listenerTime, 0x1000))                                                             \
    OPT(streamsonghistory, S, i, stream_songHistory, stream_songHistory, 10, 0, standard,          \
        whenSet(songHistory, 0x2000))                                                              \
    OPT(streamquilcipherkey, S, t, stream_quilCipherKey, stream_quilCipherKey, "", 0, standard,    \
        whenNotEmpty(quilCipherKey, 0x4000))                                                       \
    OPT(streamintrofile, S, t, stream_introFile, stream_introFile, "", 0, standard,                \
        whenSet(introFile, 0x8000))                                                                \
    OPT(streambackupfile, S, t, stream_backupFile, stream_backupFile, "", 0, standard,             \
        whenSet(backupFile, 0x10000))                                                              \
    OPT(streambanfile, S, t, stream_banFile, stream_banFile, "", 0, standard, own(0x20000))        \
    OPT(streamripfile, S, t, stream_ripFile, stream_ripFile, "", 0, standard, own(0x20000))        \
    OPT(requirestreamconfigs, G, b, requireStreamConfigs, requireStreamConfigs, 0, 0, standard,    \
        none)                                                                                      \
    OPT(flashpolicyfile, G, t, flashPolicyFile, flashPolicyFile, "crossdomain.xml", 0, standard,   \
        none)                                                                                      \
    OPT(yptimeout, G, i, ypTimeout, ypTimeout, 60, 0, standard, none)                              \
    OPT(ypaddr, G, t, ypAddr, ypAddr, "yp.invalid", 0, standard, none)                             \
    OPT(ypport, G, i, ypPort, ypPort, 80, 0, standard, none)                                       \
    ALIAS(yport, ypport)                                                                           \
    OPT(yppath, G, t, ypPath, ypPath, "/yp2", 0, standard, none)                                   \
    OPT(ypmaxretries, G, i, ypMaxRetries, ypMaxRetries, 10, 0, standard, none)                     \
    OPT(ypreportinterval, G, i, ypReportInterval, ypReportInterval, 300, 0, standard, none)        \
    OPT(ypminreportinterval, G, i, ypMinReportInterval, ypMinReportInterval, 10, 0, standard,      \
        none)                                                                                      \
    OPT(publicserver, G, t, publicServer, publicServer, "default", 0, standard, none)              \
    OPT(yp2, G, b, yp2, yp2, 1, 0, standard, none)                                                 \
    OPT(maxuser, G, u, maxUser, maxUser, 32, 0, standard, none)                                    \
    OPT(listenertime, G, u, listenerTime, listenerTime, 0, 0, standard, none)                      \
    OPT(autodumpusers, G, b, autoDumpUsers, autoDumpUsers, 0, 0, standard, none)                   \
    OPT(srcip, G, t, srcIP, srcIP, "", 0, standard, none)                                          \
    OPT(dstip, G, t, dstIP, dstIP, "", 0, standard, none)                                          \
    ALIAS(destip, dstip)                                                                           \
    OPT(titleformat, G, t, titleFormat, titleFormat, "", 0, standard, none)                        \
    OPT(urlformat, G, t, urlFormat, urlFormat, "", 0, standard, none)                              \
    OPT(banfile, G, t, banFile, banFile, "kx_serv.ban", 0, standard, none)                         \
    OPT(savebanlistonexit, G, b, saveBanListOnExit, saveBanListOnExit, 1, 0, standard, none)       \
    OPT(ripfile, G, t, ripFile, ripFile, "kx_serv.rip", 0, standard, none)                         \
    OPT(saveriplistonexit, G, b, saveRipListOnExit, saveRipListOnExit, 1, 0, standard, none)       \
    OPT(riponly, G, b, ripOnly, ripOnly, 0, 0, standard, none)                                     \
    OPT(webclientdebug, G, b, webClientDebug, webClientDebug, 0, 0, standard, none)                \
    OPT(yp1debug, G, b, yp1Debug, yp1Debug, 0, 0, standard, none)                                  \
    OPT(yp2debug, G, b, yp2Debug, yp2Debug, 0, 0, standard, none)                                  \
    OPT(larkspansourcedebug, G, b, larkspanSourceDebug, larkspanSourceDebug, 0, 0, standard, none) \
    OPT(quil2sourcedebug, G, b, quil2SourceDebug, quil2SourceDebug, 0, 0, standard, none)          \
    OPT(streamdatadebug, G, b, streamDataDebug, streamDataDebug, 0, 0, standard, none)             \
    OPT(microserverdebug, G, b, microServerDebug, microServerDebug, 0, 0, standard, none)          \
    OPT(httpstyledebug, G, b, httpStyleDebug, httpStyleDebug, 0, 0, standard, none)                \
    OPT(larkspan1clientdebug, G, b, larkspan1ClientDebug, larkspan1ClientDebug, 0, 0, standard,    \
        none)                                                                                      \
    OPT(larkspan2clientdebug, G, b, larkspan2ClientDebug, larkspan2ClientDebug, 0, 0, standard,    \
        none)                                                                                      \
    OPT(relaydebug, G, b, relayDebug, relayDebug, 0, 0, standard, none)                            \
    OPT(relaylarkspandebug, G, b, relayLarkspanDebug, relayLarkspanDebug, 0, 0, standard, none)    \
    OPT(relayquildebug, G, b, relayQuilDebug, relayQuilDebug, 0, 0, standard, none)                \
    OPT(statsdebug, G, b, statsDebug, statsDebug, 0, 0, standard, none)                            \
    OPT(threadrunnerdebug, G, b, threadRunnerDebug, threadRunnerDebug, 0, 0, standard, none)       \
    OPT(rtmpclientdebug, G, b, RTMPClientDebug, RTMPClientDebug, 0, 0, standard, none)             \
    OPT(rtmpmediafile, G, t, RTMPMediaFile, RTMPMediaFile, "", 0, standard, none)                  \
    OPT(logclients, G, b, logClients, logClients, 1, 0, standard, none)                            \
    OPT(songhistory, G, i, songHistory, songHistory, 10, 0, standard, none)                        \
    OPT(unique, G, t, unique, unique, "$", 0, standard, none)                                      \
    OPT(include, G, t, include, include, "", 0, standard, none)                                    \
    OPT(cpucount, G, i, cpuCount, cpuCount, 0, 0, standard, none)                                  \
    OPT(admincssfile, G, t, adminCSSFile, adminCSSFile, "v2", 0, standard, none)
