// The configuration site's script: parts of a page refreshed from the server,
// and single settings sent as the user changes them.
"use strict";

// The site asks every POST for the form token its pages carry.
function tundoFormToken() {
    var meta = document.querySelector('meta[name="tundo-csrf"]');
    return meta ? meta.getAttribute("content") : "";
}

// Fetches address and hands the text of a successful answer to apply; an
// answer that is not a success leaves the page as it is, and a network error
// shows nothing.
function tundoFetchText(address, apply) {
    fetch(address, { credentials: "same-origin", cache: "no-store" }).then(function (response) {
        if (!response.ok) {
            return;
        }
        return response.text().then(apply);
    }).catch(function () {});
}

function tundoPost(address, body) {
    return fetch(address, {
        method: "POST",
        credentials: "same-origin",
        headers: {
            "Content-Type": "application/x-www-form-urlencoded",
            "X-Tundo-CSRF": tundoFormToken()
        },
        body: body
    });
}

// Shows the lines of text in a problem box at the top of the page (one box,
// the latest text), as the pages' own problem box: a warning for an answer
// that refused what was sent (4xx), an internal error otherwise.
function tundoShowProblem(text, warning) {
    tundoClearProblem();
    var box = document.createElement("div");
    box.id = "tundoproblem";
    box.className = "catastrophic";
    var head = document.createElement("div");
    head.className = warning ? "warning_head" : "catastrophic_head";
    head.textContent = warning ? "Warning" : "Internal error, details below:";
    box.appendChild(head);
    text.split("\n").forEach(function (line, index) {
        if (index > 0) {
            box.appendChild(document.createElement("br"));
        }
        box.appendChild(document.createTextNode(line));
    });
    document.body.insertBefore(box, document.body.firstChild);
}

// Removes the problem box, once what it reported is past.
function tundoClearProblem() {
    var box = document.getElementById("tundoproblem");
    if (box) {
        box.parentNode.removeChild(box);
    }
}

function refreshStatus(id, address) {
    tundoFetchText(address, function (text) {
        var element = document.getElementById(id);
        if (element) {
            element.innerText = text;
        }
    });
}

function refreshHTML(id, address) {
    tundoFetchText(address, function (text) {
        var element = document.getElementById(id);
        if (element) {
            element.innerHTML = text;
        }
    });
}

function setupRefreshStatus(id, address, interval) {
    refreshStatus(id, address);
    setInterval(function () { refreshStatus(id, address); }, interval);
}

function setupRefreshHTML(id, address, interval) {
    refreshHTML(id, address);
    setInterval(function () { refreshHTML(id, address); }, interval);
}

// Posts key=value; a failed answer's text is shown in a problem box, and a
// stored value clears it.
function sendCallback(address, key, value) {
    tundoPost(address, encodeURIComponent(key) + "=" + encodeURIComponent(value)).then(function (response) {
        if (response.ok) {
            tundoClearProblem();
            return;
        }
        var refused = response.status >= 400 && response.status < 500;
        return response.text().then(function (text) {
            tundoShowProblem(text !== "" ? text : response.status + " " + response.statusText, refused);
        });
    }).catch(function () {});
}

function handleCheckboxChange(id, address) {
    sendCallback(address, id, document.getElementById(id).checked ? "1" : "0");
}

function handleChange(id, address) {
    sendCallback(address, id, document.getElementById(id).value);
}

function reloadContent(id, address) {
    tundoFetchText(address, function (text) {
        var element = document.getElementById(id);
        element.value = text;
        if (element.onchange) {
            element.onchange();
        }
    });
}

function clearControlPoints(address) {
    var list = document.getElementById("controlpoints");
    var notice = document.createElement("div");
    notice.className = "tundohome";
    notice.textContent = "Recent control points list cleared";
    if (list) {
        list.parentNode.replaceChild(notice, list);
    }
    tundoPost(address, "").catch(function () {});
}
