// The plain eFuse patterns of a device's access locks and of its customer
// id: the commands mkpsd and mkcusid. Each writes its pattern and the copy
// "<output>.dec" of it.
#pragma once

enum : int {
    // mkpsd
    QEV_MKPSD_NO_PASSWORD = 7023,
    QEV_MKPSD_PASSWORD_LENGTH = 7028,
    QEV_MKPSD_NO_OPTION = 7043,
    QEV_MKPSD_OPTION = 7047,
    QEV_MKPSD_NO_OUTPUT = 7114,
    QEV_MKPSD_CREATE = 7120,
    // mkcusid
    QEV_MKCUSID_NO_ID = 7211,
    QEV_MKCUSID_ID = 7216,
    QEV_MKCUSID_NO_OUTPUT = 7234,
    QEV_MKCUSID_CREATE = 7240,
};
