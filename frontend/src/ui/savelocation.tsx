// "文件保存位置" on the settings page: a directory chosen for this page's life, or downloads.
import { useEffect, useState } from "preact/hooks";
import { fileSaver } from "../lib/savefile";

export function SaveLocation() {
  const saver = fileSaver();
  const [name, setName] = useState(saver.directoryName);
  useEffect(() => saver.subscribe(() => setName(saver.directoryName)), []);
  return (
    <div class="save-location" role="group" aria-labelledby="save-location-title">
      <h4 id="save-location-title">文件保存位置</h4>
      <p class="save-location-state">{name ? "本次会话保存到「" + name + "」" : "浏览器默认下载位置"}</p>
      {saver.canPick ? (
        <>
          <button type="button" onClick={() => void saver.pick()}>
            选择目录
          </button>
          {name ? (
            <button type="button" onClick={() => saver.forget()}>
              使用默认位置
            </button>
          ) : null}
        </>
      ) : (
        <p class="hint">此浏览器不支持选择目录，文件将通过浏览器下载保存。</p>
      )}
    </div>
  );
}
